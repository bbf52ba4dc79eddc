// The machine's hardware identity sent with every session request: the addresses and names of
// its physical network adapters and the serial number of its system disk.
//
// Collection (the platform layer) never fails; what it cannot read is missing. The filtering
// below works on plain records and texts, decides which adapters count and throws away serial
// numbers that do not tell one machine from another. Nothing is cached: every game start
// collects afresh. All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::launcher {

// One network adapter as the platform reports it, in the platform's order.
struct AdapterInfo {
  std::uint32_t ifType = 0;       // IANA ifType: 6 Ethernet, 71 IEEE 802.11
  std::vector<std::uint8_t> mac;  // hardware address, at most 8 bytes
  std::string guid;               // adapter name, normally a braced GUID
  std::string pnp;                // Plug and Play instance id, "" when unreadable
};

struct Hardware {
  std::vector<std::string> macs;  // "00:1A:2B:3C:4D:5E", unique, sorted
  std::vector<std::string> nics;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", unique, sorted
  std::string disk;               // normalised system disk serial, possibly ""
};

// Collects this machine's adapters and system disk serial and filters them. Never fails: empty
// lists and an empty disk are valid results. On Linux adapter names are interface names, not
// GUIDs, so `nics` is always empty there.
[[nodiscard]] Hardware collectHardware();

// Keeps the physical adapters (in order), each address once and each well-formed name once,
// both lists sorted by their bytes; `disk` is normalizeDisk(rawDiskSerial). An accepted adapter
// whose name is not a braced GUID still contributes its address.
[[nodiscard]] Hardware buildHardware(const std::vector<AdapterInfo>& adapters,
                                     std::string_view rawDiskSerial);

// True for a wired or wireless adapter with a globally unique unicast 6-byte address that is
// not all zeros and not a known shared address, and that sits on a PCI or USB bus.
[[nodiscard]] bool physicalAdapter(std::uint32_t ifType, std::span<const std::uint8_t> mac,
                                   std::string_view pnp);

// Each byte as two upper-case hexadecimal digits, joined with ":".
[[nodiscard]] std::string formatMAC(std::span<const std::uint8_t> mac);

// Trimmed and upper-cased; "" when longer than 128 bytes or generic.
[[nodiscard]] std::string normalizeDisk(std::string_view serial);

// True for serial numbers that many disks share (placeholders, zeros, one repeated character).
// The serial is trimmed and upper-cased first.
[[nodiscard]] bool genericDisk(std::string_view serial);

// The serial number in a STORAGE_DEVICE_DESCRIPTOR (as returned by the storage property query),
// trimmed; "" when the descriptor is too short or its serial offset points outside it.
[[nodiscard]] std::string serialFromDescriptor(std::span<const std::uint8_t> descriptor);

}  // namespace qor::launcher
