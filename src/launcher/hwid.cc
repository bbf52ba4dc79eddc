/*
 * Builds the hardware identity from what the platform reports. Adapters pass a filter on type,
 * address and bus, then yield a formatted address and, if well formed, a GUID; the disk serial is
 * normalised and dropped when generic. Names, bus ids and serials are compared with upper-case
 * constants, so text goes through upperCased or normalized before those checks. Unusable input
 * leads to an empty string or a skipped entry, not to an error.
 */
#include "launcher/hwid.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace qor::launcher {
namespace {

constexpr std::uint32_t kIfTypeEthernet = 6;
constexpr std::uint32_t kIfTypeWireless = 71;

constexpr std::size_t kMacLength = 6;
using MacBytes = std::array<std::uint8_t, kMacLength>;

// Addresses that ship on many adapters at once (virtual drivers, cloned or defective
// firmware), so they identify no machine.
constexpr std::array<MacBytes, 5> kBlockedMacs{{
    {0x00, 0x05, 0x9A, 0x3C, 0x7A, 0x00},
    {0x00, 0x09, 0x0F, 0xFE, 0x00, 0x01},
    {0x00, 0xE0, 0x4C, 0x53, 0x44, 0x58},
    {0x0C, 0x5B, 0x8F, 0x27, 0x9A, 0x64},
    {0x00, 0x1E, 0x10, 0x1F, 0x00, 0x00},
}};

// Serial numbers that disk makers put on whole product lines.
constexpr std::array<std::string_view, 3> kGenericSerials{"0123456789ABCDEF", "0123456789",
                                                          "1234567890"};
constexpr std::array<std::string_view, 2> kGenericSerialPrefixes{"QM000", "AA0000000000"};

// The class of all network adapters; it is listed under the same key as the adapters, and is no
// adapter of its own.
constexpr std::string_view kNetworkClassGuid = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
// 'X' stands for one upper-case hexadecimal digit; every other character stands for itself.
constexpr std::string_view kGuidForm = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";

constexpr std::size_t kMaxSerialLength = 128;
// Fewer significant characters than this cannot tell disks apart.
constexpr std::size_t kMinSignificantSerial = 6;

// STORAGE_DEVICE_DESCRIPTOR: SerialNumberOffset is the little-endian 32-bit field at byte 24.
constexpr std::size_t kSerialOffsetField = 24;
constexpr std::size_t kMinDescriptorSize = 28;

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";
// Filler characters that carry no identity in a serial number.
constexpr std::string_view kSerialFiller = "_-. ";

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::string upperCased(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    // Only ASCII letters change, whatever the locale, so the same serial gives the same text under
    // any language setting.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string normalized(std::string_view text) { return upperCased(trimmed(text)); }

bool isUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Expects upper-cased text: a lower-case "a" fails the digit test. Checking the length first keeps
// the index inside both strings.
bool hasGuidForm(std::string_view text) {
  if (text.size() != kGuidForm.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = kGuidForm[i] == 'X' ? isUpperHexDigit(text[i]) : text[i] == kGuidForm[i];
    if (!ok) return false;
  }
  return true;
}

bool isBlockedMac(std::span<const std::uint8_t> mac) {
  return std::any_of(kBlockedMacs.begin(), kBlockedMacs.end(), [&](const MacBytes& blocked) {
    // This form of equal also compares lengths, so an address of another size is no match rather
    // than a read past the end.
    return std::equal(mac.begin(), mac.end(), blocked.begin(), blocked.end());
  });
}

// Unicast, globally administered, not all zeros, not shared.
bool usableMac(std::span<const std::uint8_t> mac) {
  if (mac.size() != kMacLength) return false;
  // Bit 0 of the first byte marks a group address, bit 1 a locally assigned one. A first byte of
  // 0x02 leaves 2 and is refused; 0x00 and 0x0C leave 0 and pass.
  if ((mac[0] & 0x03) != 0) return false;
  if (std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) return false;
  return !isBlockedMac(mac);
}

// An empty id matches neither prefix, so an adapter whose id could not be read does not count.
bool onPhysicalBus(std::string_view pnp) {
  const std::string upper = upperCased(pnp);
  return upper.starts_with("PCI\\") || upper.starts_with("USB\\");
}

void addOnce(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

bool isFiller(char c) { return kSerialFiller.find(c) != std::string_view::npos; }

bool isGenericSerial(std::string_view serial) {
  return std::find(kGenericSerials.begin(), kGenericSerials.end(), serial) != kGenericSerials.end();
}

// Skips leading zeros and filler, then counts everything up to the end, later zeros and filler
// included: "0000-12345" leaves 5 and is refused, "0000-123456" leaves 6 and passes.
bool tooFewSignificant(std::string_view serial) {
  const auto first =
      std::find_if(serial.begin(), serial.end(), [](char c) { return c != '0' && !isFiller(c); });
  return static_cast<std::size_t>(serial.end() - first) < kMinSignificantSerial;
}

bool hasGenericPrefix(std::string_view serial) {
  return std::any_of(kGenericSerialPrefixes.begin(), kGenericSerialPrefixes.end(),
                     [&](std::string_view prefix) { return serial.starts_with(prefix); });
}

bool oneRepeatedCharacter(std::string_view serial) {
  std::string significant;
  std::copy_if(serial.begin(), serial.end(), std::back_inserter(significant),
               [](char c) { return !isFiller(c); });
  // With filler removed, "1111-1111" is one repeated character. When nothing is left, all_of is
  // true without calling front() on the empty string.
  return std::all_of(significant.begin(), significant.end(),
                     [&](char c) { return c == significant.front(); });
}

std::uint32_t littleEndian32(std::span<const std::uint8_t> bytes) {
  // Each byte is widened to unsigned before its shift; otherwise it would promote to int, and a
  // top byte of 0x80 or more would reach the sign bit. Bytes 2C 01 00 00 give 0x12C, which is 300.
  // The caller must supply at least four bytes.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

AdapterInfo toAdapterInfo(platform::NetworkAdapter adapter) {
  return AdapterInfo{
      .ifType = adapter.ifType,
      .mac = std::move(adapter.mac),
      .guid = std::move(adapter.name),
      .pnp = std::move(adapter.pnp),
  };
}

}  // namespace

Hardware collectHardware() {
  std::vector<AdapterInfo> adapters;
  for (platform::NetworkAdapter& adapter : platform::networkAdapters()) {
    adapters.push_back(toAdapterInfo(std::move(adapter)));
  }
  const std::string rawDiskSerial = platform::systemDiskSerial();
  return buildHardware(adapters, rawDiskSerial);
}

Hardware buildHardware(const std::vector<AdapterInfo>& adapters, std::string_view rawDiskSerial) {
  Hardware hardware;
  for (const AdapterInfo& adapter : adapters) {
    if (!physicalAdapter(adapter.ifType, adapter.mac, adapter.pnp)) continue;
    // The address is added before the name is looked at, so an interface name such as "eth0" costs
    // only the entry in nics.
    addOnce(hardware.macs, formatMAC(adapter.mac));
    std::string name = normalized(adapter.guid);
    if (hasGuidForm(name) && name != kNetworkClassGuid) addOnce(hardware.nics, std::move(name));
  }
  // Sorting makes the lists independent of the order in which the platform reports the adapters.
  std::sort(hardware.macs.begin(), hardware.macs.end());
  std::sort(hardware.nics.begin(), hardware.nics.end());
  hardware.disk = normalizeDisk(rawDiskSerial);
  return hardware;
}

bool physicalAdapter(std::uint32_t ifType, std::span<const std::uint8_t> mac,
                     std::string_view pnp) {
  if (ifType != kIfTypeEthernet && ifType != kIfTypeWireless) return false;
  return usableMac(mac) && onPhysicalBus(pnp);
}

std::string formatMAC(std::span<const std::uint8_t> mac) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t byte : mac) {
    if (!text.empty()) text += ':';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

std::string normalizeDisk(std::string_view serial) {
  std::string disk = normalized(serial);
  if (disk.size() > kMaxSerialLength || genericDisk(disk)) return {};
  return disk;
}

bool genericDisk(std::string_view serial) {
  // Normalises for itself because it can be called with raw text; a second pass over normalised
  // text changes nothing.
  const std::string disk = normalized(serial);
  return isGenericSerial(disk) || tooFewSignificant(disk) || hasGenericPrefix(disk) ||
         oneRepeatedCharacter(disk);
}

std::string serialFromDescriptor(std::span<const std::uint8_t> descriptor) {
  if (descriptor.size() < kMinDescriptorSize) return {};
  const std::uint32_t offset = littleEndian32(descriptor.subspan(kSerialOffsetField, 4));
  // An offset of 0 means the descriptor carries no serial. The upper bound keeps subspan valid and
  // leaves at least one byte to search.
  if (offset == 0 || offset >= descriptor.size()) return {};
  const auto serial = descriptor.subspan(offset);
  // Without a terminating zero, find returns the end, so the serial stops at the end of the
  // descriptor.
  const auto end = std::find(serial.begin(), serial.end(), std::uint8_t{0});
  const std::string text(serial.begin(), end);
  return std::string(trimmed(text));
}

}  // namespace qor::launcher
