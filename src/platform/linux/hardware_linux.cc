// Network adapters and the system disk serial, read from sysfs and udev's database.
//
// Everything here is best effort: a file that cannot be read leaves its field empty, and no
// error ever reaches the caller. Every read is bounded, because sysfs attributes are tiny and
// anything larger is not what we expect.
#include <net/if_arp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "platform/platform.h"

namespace qor::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kAttributeLimit = 4096;
constexpr std::size_t kUdevRecordLimit = 64 * 1024;
constexpr std::size_t kMaxAddressBytes = 8;

constexpr std::uint32_t kIfTypeEthernet = 6;
constexpr std::uint32_t kIfTypeWireless = 71;
constexpr std::uint32_t kIfTypeLoopback = 24;
// Link types without an IANA counterpart are shifted out of the IANA range so that they can
// never be mistaken for Ethernet or wireless.
constexpr std::uint32_t kUnmappedIfTypeBase = 1000;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The content of a small text file without surrounding white space, or nothing.
std::optional<std::string> readAttribute(const fs::path& path) {
  auto content = readFile(path.string(), kAttributeLimit);
  if (!content) return std::nullopt;
  return std::string(trimmed(*content));
}

template <typename Number>
std::optional<Number> parseNumber(std::string_view text, int base = 10) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The last component of a symbolic link's target ("pci" for "../../../bus/pci").
std::string linkTargetName(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return {};
  return target.filename().string();
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return {};
  return real;
}

// "aa:bb:cc:dd:ee:ff" -> bytes; anything malformed gives no bytes.
std::vector<std::uint8_t> parseHardwareAddress(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  while (!text.empty()) {
    if (text.size() < 2) return {};
    const auto byte = parseNumber<std::uint8_t>(text.substr(0, 2), 16);
    if (!byte) return {};
    bytes.push_back(*byte);
    text.remove_prefix(2);
    if (text.empty()) break;
    if (text.front() != ':') return {};
    text.remove_prefix(1);
    if (text.empty()) return {};
  }
  return bytes;
}

std::vector<std::uint8_t> readHardwareAddress(const fs::path& entry) {
  const auto text = readAttribute(entry / "address");
  if (!text) return {};
  std::vector<std::uint8_t> bytes = parseHardwareAddress(*text);
  if (const auto length = readAttribute(entry / "addr_len")) {
    if (const auto count = parseNumber<std::size_t>(*length); count && *count < bytes.size()) {
      bytes.resize(*count);
    }
  }
  if (bytes.size() > kMaxAddressBytes) bytes.resize(kMaxAddressBytes);
  return bytes;
}

std::uint32_t readIfType(const fs::path& entry) {
  const auto text = readAttribute(entry / "type");
  if (!text) return 0;
  const auto linkType = parseNumber<std::uint32_t>(*text);
  if (!linkType) return 0;
  switch (*linkType) {
    case ARPHRD_ETHER:
      // Wireless interfaces present themselves as Ethernet; their 802.11 side shows as
      // extra entries.
      if (present(entry / "wireless") || present(entry / "phy80211")) return kIfTypeWireless;
      return kIfTypeEthernet;
    case ARPHRD_LOOPBACK:
      return kIfTypeLoopback;
    default:
      return kUnmappedIfTypeBase + *linkType;
  }
}

// A USB or PCI id ("0x8086", "0bda") as four upper-case hexadecimal digits, or nothing.
std::optional<std::string> readDeviceId(const fs::path& path) {
  auto text = readAttribute(path);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  std::string id(4 - digits.size(), '0');
  for (const char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    id += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return id;
}

std::string pciDeviceId(const fs::path& device) {
  const auto vendor = readDeviceId(device / "vendor");
  const auto product = readDeviceId(device / "device");
  if (!vendor || !product) return {};
  return "PCI\\VEN_" + *vendor + "&DEV_" + *product + "\\" + device.filename().string();
}

// A network adapter on USB is an interface of a USB device: the ids live one folder up.
std::string usbDeviceId(const fs::path& usbInterface) {
  const fs::path device = usbInterface.parent_path();
  const auto vendor = readDeviceId(device / "idVendor");
  const auto product = readDeviceId(device / "idProduct");
  if (!vendor || !product) return {};
  return "USB\\VID_" + *vendor + "&PID_" + *product + "\\" + device.filename().string();
}

std::string readPnpId(const fs::path& entry) {
  const fs::path device = resolved(entry / "device");
  if (device.empty()) return {};  // a virtual adapter has no device behind it
  const std::string bus = linkTargetName(device / "subsystem");
  if (bus == "pci") return pciDeviceId(device);
  if (bus == "usb") return usbDeviceId(device);
  return {};
}

std::vector<std::string> interfaceNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // Skips files that live beside the interfaces, such as bonding_masters.
    if (!fs::is_directory(it->path(), ignored)) continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool isDeviceNumber(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return parseNumber<unsigned int>(text.substr(0, colon)) &&
         parseNumber<unsigned int>(text.substr(colon + 1));
}

// udev's ID_SERIAL_SHORT for the block device "major:minor", or "".
std::string udevSerial(const fs::path& udevRoot, std::string_view deviceNumber) {
  if (!isDeviceNumber(deviceNumber)) return {};
  const auto record =
      readFile((udevRoot / ("b" + std::string(deviceNumber))).string(), kUdevRecordLimit);
  if (!record) return {};
  constexpr std::string_view kKey = "E:ID_SERIAL_SHORT=";
  std::string_view rest = *record;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with(kKey)) return std::string(trimmed(line.substr(kKey.size())));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// A mount table is a few hundred bytes a mount; even a busy container host stays well below.
constexpr std::size_t kMountTableLimit = 8u << 20;

// Devices stacked deeper than this (a partition on LVM on LUKS on RAID is four) are not followed:
// it also ends a cycle in a broken tree.
constexpr int kMaxStackDepth = 8;

// The first serial found among the disk's own records.
std::string diskSerial(const fs::path& disk, const SystemRoots& roots) {
  if (const auto diskNumber = readAttribute(disk / "dev")) {
    std::string serial = udevSerial(roots.udevData, *diskNumber);
    if (!serial.empty()) return serial;
  }
  // Virtio disks keep their serial beside their block device; NVMe controllers and some SCSI
  // disks on the device behind it.
  for (const fs::path& attribute : {disk / "serial", disk / "device" / "serial"}) {
    std::string serial = readAttribute(attribute).value_or("");
    if (!serial.empty()) return serial;
  }
  return {};
}

std::vector<std::string> entryNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The serial of the disk behind the block device whose sysfs folder is `device`.
std::string serialBelow(const fs::path& device, const SystemRoots& roots, int depth) {
  if (device.empty() || depth > kMaxStackDepth) return {};
  // A device-mapper or RAID device has no serial of its own; the devices it is built on list
  // themselves in its "slaves" folder.
  if (const auto lower = entryNames(device / "slaves"); !lower.empty()) {
    for (const std::string& name : lower) {
      std::string serial = serialBelow(resolved(device / "slaves" / name), roots, depth + 1);
      if (!serial.empty()) return serial;
    }
    return {};
  }
  // A partition's folder sits inside the folder of its disk.
  const fs::path disk = present(device / "partition") ? device.parent_path() : device;
  return diskSerial(disk, roots);
}

// The root file system as the mount table lists it.
struct RootMount {
  std::string deviceNumber;  // "major:minor"; major 0 for a device of no disk (btrfs, overlay)
  std::string source;        // "/dev/vda1", "/dev/mapper/root", "overlay", ...
};

// The mount table writes blanks, tabs, newlines and backslashes in names as "\ooo" (octal).
std::string unescapeMountField(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto code = parseNumber<unsigned int>(field.substr(i + 1, 3), 8);
      if (code && *code < 256) {
        text += static_cast<char>(*code);
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find(' ');
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return fields;
}

// The mount of "/" in a mountinfo table: "id parent major:minor root mount-point options
// [optional fields] - type source super-options". The last one counts, because a later mount
// over "/" hides the earlier ones. An empty RootMount when the table lists none.
std::optional<RootMount> rootMount(const std::string& mountInfo) {
  const auto table = readFile(mountInfo, kMountTableLimit);
  if (!table) return std::nullopt;
  RootMount root;
  std::string_view rest = *table;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::vector<std::string_view> fields = fieldsOf(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (fields.size() < 7 || fields[4] != "/") continue;
    const auto separator = std::find(fields.begin() + 6, fields.end(), "-");
    if (fields.end() - separator < 3) continue;
    root = RootMount{std::string(fields[2]), unescapeMountField(*(separator + 2))};
  }
  return root;
}

// The sysfs folder of the block device "major:minor", or an empty path.
fs::path deviceByNumber(std::string_view number, const SystemRoots& roots) {
  if (!isDeviceNumber(number)) return {};
  return resolved(fs::path(roots.sys) / "dev" / "block" / std::string(number));
}

// The sysfs folder of the block device a mount table names as a source ("/dev/sda2", or a
// link such as "/dev/mapper/root" to "../dm-0"), or an empty path.
fs::path deviceBySource(const std::string& source, const SystemRoots& roots) {
  if (!source.starts_with("/dev/")) return {};
  const fs::path node = fs::path(roots.dev) / source.substr(5);
  const fs::path target = resolved(node);
  const std::string name = (target.empty() ? node : target).filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  return resolved(fs::path(roots.sys) / "class" / "block" / name);
}

}  // namespace

std::vector<NetworkAdapter> networkAdapters(const std::string& sysRoot) {
  const fs::path folder = fs::path(sysRoot) / "class" / "net";
  std::vector<NetworkAdapter> adapters;
  for (const std::string& name : interfaceNames(folder)) {
    const fs::path entry = folder / name;
    adapters.push_back(NetworkAdapter{
        .ifType = readIfType(entry),
        .mac = readHardwareAddress(entry),
        .name = name,
        .pnp = readPnpId(entry),
    });
  }
  return adapters;
}

std::string systemDiskSerial(const SystemRoots& roots) {
  const auto root = rootMount(roots.mountInfo);
  if (!root) {
    // Without a mount table, the root's own device number is all there is.
    struct stat info {};
    if (::stat("/", &info) != 0) return {};
    return systemDiskSerial(major(info.st_dev), minor(info.st_dev), roots);
  }
  std::string serial = serialBelow(deviceByNumber(root->deviceNumber, roots), roots, 0);
  if (serial.empty()) serial = serialBelow(deviceBySource(root->source, roots), roots, 0);
  return serial;
}

std::string systemDiskSerial(unsigned int majorNumber, unsigned int minorNumber,
                             const SystemRoots& roots) {
  const std::string number = std::to_string(majorNumber) + ":" + std::to_string(minorNumber);
  return serialBelow(deviceByNumber(number, roots), roots, 0);
}

}  // namespace qor::platform
