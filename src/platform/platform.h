// What the launcher needs from the operating system, behind one interface. Each platform
// implements it in its own folder (linux/, windows/); the build picks one. The few declarations
// that only one system has are marked below; everything else exists on both.
//
// Nothing here depends on the launcher: the records are plain facts, and deciding what they
// mean (which adapters count, which serials are generic) is left to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qor::platform {

// One network interface as the system lists it.
struct NetworkAdapter {
  // IANA ifType numbering: 6 Ethernet, 71 IEEE 802.11 wireless, 24 software loopback. Kinds
  // with no counterpart here get a value of 1000 or more; 0 when the kind cannot be read.
  std::uint32_t ifType = 0;
  // The hardware address, at most 8 bytes; empty when it cannot be read.
  std::vector<std::uint8_t> mac;
  // The system's name for the adapter (a braced GUID on Windows, the interface name on Linux).
  std::string name;
  // The Plug and Play style device id ("PCI\VEN_8086&DEV_100E\...", "USB\VID_0BDA&PID_8179\..."),
  // empty for virtual adapters and whenever it cannot be read.
  std::string pnp;
};

// The system this build runs on, as the operator's services name it ("linux", "windows").
constexpr std::string_view name() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

// The launcher's own file name on this system.
constexpr std::string_view launcherFileName() {
#ifdef _WIN32
  return "QorLauncher.exe";
#else
  return "QorLauncher";
#endif
}

#ifdef _WIN32
// Every network adapter, up or down, in the order Windows lists them: name (a braced GUID),
// hardware address, interface type and the Plug and Play instance id from the registry. Never
// fails: an unreadable list is empty and an unreadable field is left empty. Any thread.
std::vector<NetworkAdapter> networkAdapters();

// The raw serial number of the disk that holds the Windows system folder, or "" when it cannot
// be read. Never fails; needs no administrator rights. Any thread.
std::string systemDiskSerial();
#else
// Every network interface, up or down, in a stable order (by name on Linux). Never fails:
// an unreadable list is empty and an unreadable field is left empty. `sysRoot` is where sysfs
// is mounted; tests point it at a fake tree. Any thread may call it; it only reads files.
std::vector<NetworkAdapter> networkAdapters(const std::string& sysRoot = "/sys");

// Where the facts about disks are read from; tests point these at a fake tree.
struct SystemRoots {
  std::string sys = "/sys";                        // where sysfs is mounted
  std::string udevData = "/run/udev/data";         // udev's database folder
  std::string mountInfo = "/proc/self/mountinfo";  // the mount table of this process
  std::string dev = "/dev";                        // the device nodes the mount table names
};

// The raw serial number of the disk that holds the root file system, or "" when it cannot be
// read. Never fails. The root's device is found in the mount table: by its device number, or,
// for a file system without a device of its own (btrfs has an anonymous number), by the device
// the table names as its source. See the overload below for how a device leads to a disk.
// Any thread may call it; it only reads files.
std::string systemDiskSerial(const SystemRoots& roots = {});

// The same for the block device `majorNumber`:`minorNumber`. A partition stands for its disk; a
// device stacked on others (device mapper: LVM, LUKS; software RAID) for the first of the disks
// under it that has a serial. A disk's serial is udev's ID_SERIAL_SHORT, else the disk's own
// "serial" attribute (virtio), else its device's (NVMe controllers, some SCSI disks).
std::string systemDiskSerial(unsigned int majorNumber, unsigned int minorNumber,
                             const SystemRoots& roots);
#endif

// The path of the running executable; fails when the system cannot tell.
[[nodiscard]] Result<std::string> executablePath();

// Bytes available to the calling user on the volume that holds `folder` (quotas and reserved
// blocks honoured).
[[nodiscard]] Result<std::int64_t> freeDiskBytes(const std::string& folder);

// Starts `program` with `args` in `workingDir`, inheriting the environment and the standard
// streams (those this process has), without waiting for it (on Linux the child is reaped in the
// background). Fails when it cannot be started: not found, not executable, or the folder is
// missing.
[[nodiscard]] Status spawnDetached(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& workingDir);

// Waits for a started process to end and returns its exit status; call at most once.
using WaitFunction = std::function<int()>;

// Starts `program` with `args` in `workingDir`, with `extraEnv` added to the inherited
// environment, and returns the function that waits for it. `program` without a folder is looked
// up on PATH (on Windows as CreateProcessW looks it up). Fails with the system's error (its number
// is kept: sysErrno) when it cannot be started: not found (ENOENT), not permitted (EACCES), not a
// program (ENOEXEC). On Windows the arguments are quoted so that the program reads them back
// exactly; an argument or variable holding a NUL character, or a command line longer than Windows
// takes, is refused.
[[nodiscard]] Result<WaitFunction> startProcess(
    const std::string& program, const std::vector<std::string>& args, const std::string& workingDir,
    const std::vector<std::pair<std::string, std::string>>& extraEnv = {});

// Opens `folder` in the desktop's file manager; every failure is ignored.
void openFolder(const std::string& folder);

// The user's folder for data that may be rebuilt (the local application-data folder on
// Windows; $XDG_CACHE_HOME, else ~/.cache, on Linux). Fails when the system names none.
[[nodiscard]] Result<std::string> userCacheFolder();

#ifdef _WIN32
// Who the program started by shellStart runs as.
enum class Elevation {
  kAsUser,           // the launcher's own rights
  kAsAdministrator,  // Windows asks the user for administrator rights first ("runas")
};

// Starts `program` through the Windows shell (ShellExecuteExW) with `args`, quoted so that the
// program reads them back exactly, in `workingDir`, and returns the function that waits for it
// and gives its exit code. When the shell hands back no process (the start went to a program
// that was already running), the wait function returns 0 at once. The shell shows no dialog of
// its own: failures come back as an error whose text is launchErrorText of the Windows error
// code and the program's file name, with the system's error as its cause.
[[nodiscard]] Result<WaitFunction> shellStart(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::string& workingDir, Elevation elevation);

// The user's text for a start that Windows refused with `code` (0 when it gave none).
std::string launchErrorText(std::uint32_t code, std::string_view fileName);
#endif

// Raises this process's soft limit on open files to its hard limit (the default soft limit,
// often 1,024, is soon reached by a launcher serving many connections). Call once at start.
// Windows has no such limit on handles: there it does nothing.
[[nodiscard]] Status raiseOpenFileLimit();

}  // namespace qor::platform
