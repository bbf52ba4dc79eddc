// The collection side of the hardware identity on Windows: the network adapters with their Plug
// and Play ids from the registry, and the serial number of the disk that holds the system
// folder. The Win32 calls go through HardwareCalls so that the logic around them (buffer
// retries, walking the adapter list, the device queries, the checks on what comes back) can be
// driven by stand-ins: the calls themselves answer nothing useful outside real Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace qor::platform::windows {

// An opened device; null stands for none.
using DeviceHandle = void*;

// A registry value as read: its type (REG_SZ, ...) and its bytes.
struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

struct HardwareCalls {
  // GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, buffer, size): ERROR_SUCCESS with the adapter
  // records in `buffer` (aligned for them), ERROR_BUFFER_OVERFLOW with *size set to the size
  // needed, or another error code.
  std::function<std::uint32_t(void* buffer, std::uint32_t* size)> adaptersAddresses;
  // Value `name` of the key HKEY_LOCAL_MACHINE\`subKey`, opened for querying values only and
  // closed again; nothing when the key or value cannot be read.
  std::function<std::optional<RegistryValue>(const std::wstring& subKey, const std::wstring& name)>
      registryValue;
  // GetSystemDirectoryW, or "" when it fails.
  std::function<std::wstring()> systemDirectory;
  // CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr):
  // no read or write access, so that no administrator rights are needed; null on failure.
  std::function<DeviceHandle(const std::wstring& path)> openDevice;
  // Closes what openDevice opened.
  std::function<void(DeviceHandle)> closeDevice;
  // DeviceIoControl with `code`, `in` and `out`: 0 on success, else the error code; *returned
  // is the number of bytes written to `out` either way.
  std::function<std::uint32_t(DeviceHandle device, std::uint32_t code,
                              std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                              std::uint32_t* returned)>
      deviceControl;
};

// The calls into this Windows installation.
const HardwareCalls& systemCalls();

// The adapters as `calls` list them, in their order. The first buffer holds 15,360 bytes; on
// ERROR_BUFFER_OVERFLOW a buffer of the size asked for is tried, 4 calls in all (a size over
// 16 MiB is not believed). Any other error, or a fourth overflow, gives an empty list.
std::vector<NetworkAdapter> networkAdapters(const HardwareCalls& calls);

// The "PnPInstanceId" string of the adapter named `adapterName` under the network adapter
// class's key, or "" when it cannot be read (no key, no value, not a string, a name that is no
// single key name).
std::string adapterPnpId(const HardwareCalls& calls, std::string_view adapterName);

// The serial of the disk that holds the system folder, as the disk reports it (trimmed), or ""
// at the first step that fails. Every device opened is closed.
std::string systemDiskSerial(const HardwareCalls& calls);

// The drive ("C:") of a path such as "C:\Windows\system32", or "" for a path without one.
std::wstring driveOf(std::wstring_view path);

// The serial number in a STORAGE_DEVICE_DESCRIPTOR: the text at its SerialNumberOffset up to
// the first NUL, trimmed; "" when the descriptor is shorter than 28 bytes or the offset is 0 or
// not inside it.
std::string serialFromDescriptor(std::span<const std::uint8_t> descriptor);

}  // namespace qor::platform::windows
