/*
 * Checks how network adapters and a disk serial are reduced to a hardware identity: sorted lists
 * of addresses and adapter names plus one normalised serial. physicalAdapter decides which
 * adapters count, formatMAC gives an address its text form, and buildHardware joins both with the
 * serial as normalizeDisk leaves it. Reading a serial out of a raw storage descriptor is a
 * separate step, tested on byte arrays built here. The inputs are literals, so the expected
 * results do not depend on the machine running the tests.
 */
#include "launcher/hwid.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qor::launcher {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kIntelMac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const Bytes kRealtekMac{0x00, 0xE0, 0x4C, 0x68, 0x01, 0x02};
const Bytes kWifiMac{0x3C, 0xA9, 0xF4, 0x10, 0x20, 0x30};
// Each doubled backslash is one character in the id, so the bus name PCI is followed by a single
// separator. The rows "PCI" and "PCIX\\VEN_8086" below show that the separator belongs to the
// match.
constexpr const char* kPciId = "PCI\\VEN_8086&DEV_100E\\3&267A616A&0&18";
constexpr const char* kUsbId = "USB\\VID_0BDA&PID_8179\\00E04C000001";

// One call of physicalAdapter with its expected verdict. The rows use interface type 6 for
// Ethernet and 71 for wireless; name is only printed when a row fails.
struct AdapterCase {
  const char* name;
  std::uint32_t ifType;
  Bytes mac;
  const char* pnp;
  bool physical;
};

TEST(PhysicalAdapter, AcceptsOnlyWiredOrWirelessUniqueAddressesOnAHardwareBus) {
  // In the first address byte, bit 0 marks a multicast address and bit 1 a locally administered
  // one: 0x01 and 0x02 set them, 0x00 and 0x3C leave both clear. The blocked addresses have both
  // bits clear as well, so they need an exact comparison: 00:E0:4C:53:44:58 is refused, while the
  // same address ending in 59 passes. The type and bus rows reuse an accepted address, so the
  // address cannot be what rejects them.
  const AdapterCase cases[] = {
      {"ethernet on pci", 6, kIntelMac, kPciId, true},
      {"wireless on usb", 71, kWifiMac, kUsbId, true},
      {"lower-case usb prefix", 71, kWifiMac, "usb\\vid_0bda&pid_8179\\1", true},
      {"mixed-case pci prefix", 6, kIntelMac, "Pci\\VEN_8086", true},
      {"one byte away from a blocked address",
       6,
       {0x00, 0xE0, 0x4C, 0x53, 0x44, 0x59},
       kPciId,
       true},
      {"locally administered", 6, {0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x50}, kPciId, false},
      {"multicast", 6, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, kPciId, false},
      {"all zeros", 6, {0, 0, 0, 0, 0, 0}, kPciId, false},
      {"blocked 00:05:9A:3C:7A:00", 6, {0x00, 0x05, 0x9A, 0x3C, 0x7A, 0x00}, kPciId, false},
      {"blocked 00:09:0F:FE:00:01", 6, {0x00, 0x09, 0x0F, 0xFE, 0x00, 0x01}, kPciId, false},
      {"blocked 00:E0:4C:53:44:58", 6, {0x00, 0xE0, 0x4C, 0x53, 0x44, 0x58}, kPciId, false},
      {"blocked 0C:5B:8F:27:9A:64", 6, {0x0C, 0x5B, 0x8F, 0x27, 0x9A, 0x64}, kUsbId, false},
      {"blocked 00:1E:10:1F:00:00", 6, {0x00, 0x1E, 0x10, 0x1F, 0x00, 0x00}, kPciId, false},
      {"five-byte address", 6, {0x00, 0x1A, 0x2B, 0x3C, 0x4D}, kPciId, false},
      {"eight-byte address", 6, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70}, kPciId, false},
      {"no address", 6, {}, kPciId, false},
      {"loopback type", 24, kIntelMac, kPciId, false},
      {"tunnel type", 131, kIntelMac, kPciId, false},
      {"root-enumerated", 6, kIntelMac, "ROOT\\NET\\0000", false},
      {"software device", 71, kWifiMac, "SWD\\MSRRAS\\MS_NDISWANIP", false},
      {"no instance id", 6, kIntelMac, "", false},
      {"bus name without separator", 6, kIntelMac, "PCI", false},
      {"bus name as a longer word", 6, kIntelMac, "PCIX\\VEN_8086", false},
  };
  for (const AdapterCase& c : cases) {
    EXPECT_EQ(physicalAdapter(c.ifType, c.mac, c.pnp), c.physical) << c.name;
  }
}

TEST(FormatMAC, UpperCaseHexPairsJoinedWithColons) {
  // Each byte keeps its leading zero, so 0x0A becomes 0A. Length is not checked at this stage: two
  // bytes and none are formatted too, and the six-byte rule belongs to physicalAdapter.
  EXPECT_EQ(formatMAC(kIntelMac), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(formatMAC(Bytes{0xFF, 0x0A}), "FF:0A");
  EXPECT_EQ(formatMAC(Bytes{}), "");
}

// Type and bus are fixed to accepted values, so an adapter made here can be rejected only for its
// address.
AdapterInfo ethernet(Bytes mac, std::string guid) {
  return AdapterInfo{6, std::move(mac), std::move(guid), kPciId};
}

TEST(BuildHardware, SameAddressTwiceGivesOneMacButBothNames) {
  const Hardware hw = buildHardware(
      {
          ethernet(kIntelMac, "{22222222-2222-2222-2222-222222222222}"),
          ethernet(kIntelMac, "{11111111-1111-1111-1111-111111111111}"),
      },
      "");
  // Addresses and names are deduplicated independently, so the two lists can differ in length and
  // an index in one says nothing about the other.
  EXPECT_EQ(hw.macs, std::vector<std::string>{"00:1A:2B:3C:4D:5E"});
  EXPECT_EQ(hw.nics, (std::vector<std::string>{"{11111111-1111-1111-1111-111111111111}",
                                               "{22222222-2222-2222-2222-222222222222}"}));
}

TEST(BuildHardware, SameNameTwiceIsListedOnce) {
  const Hardware hw =
      buildHardware({ethernet(kIntelMac, "{AAAAAAAA-0000-0000-0000-000000000001}"),
                     ethernet(kRealtekMac, "{aaaaaaaa-0000-0000-0000-000000000001}")},
                    "");
  EXPECT_EQ(hw.macs, (std::vector<std::string>{"00:1A:2B:3C:4D:5E", "00:E0:4C:68:01:02"}));
  // The names differ only in letter case and are the same once upper-cased. Dropping the second
  // name does not drop its adapter's address.
  EXPECT_EQ(hw.nics, std::vector<std::string>{"{AAAAAAAA-0000-0000-0000-000000000001}"});
}

TEST(BuildHardware, BothListsAreSortedWhateverTheListingOrder) {
  // The adapters are listed in descending order of both name and address, so each list has to come
  // out reversed.
  const Hardware hw = buildHardware(
      {
          AdapterInfo{71, kWifiMac, "{C0000000-0000-0000-0000-000000000000}", kUsbId},
          ethernet(kRealtekMac, "{B0000000-0000-0000-0000-000000000000}"),
          ethernet(kIntelMac, "{A0000000-0000-0000-0000-000000000000}"),
      },
      "");
  EXPECT_EQ(hw.macs, (std::vector<std::string>{"00:1A:2B:3C:4D:5E", "00:E0:4C:68:01:02",
                                               "3C:A9:F4:10:20:30"}));
  EXPECT_EQ(hw.nics, (std::vector<std::string>{"{A0000000-0000-0000-0000-000000000000}",
                                               "{B0000000-0000-0000-0000-000000000000}",
                                               "{C0000000-0000-0000-0000-000000000000}"}));
}

TEST(BuildHardware, RejectedAdaptersContributeNeitherAddressNorName) {
  // The first adapter fails on its bus and the second on its locally administered address. Both
  // names are well-formed GUIDs, so a name that passes its own check still depends on its adapter
  // being accepted.
  const Hardware hw = buildHardware(
      {
          AdapterInfo{6, kIntelMac, "{A0000000-0000-0000-0000-000000000000}", "ROOT\\NET\\0000"},
          ethernet({0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x50}, "{B0000000-0000-0000-0000-000000000000}"),
      },
      "");
  EXPECT_TRUE(hw.macs.empty());
  EXPECT_TRUE(hw.nics.empty());
}

struct NameCase {
  const char* guid;
  const char* nic;  // what goes into nics, or "" for nothing
};

TEST(BuildHardware, OnlyBracedGuidsOtherThanTheClassGuidBecomeNics) {
  // Blanks around a name are trimmed and letters upper-cased before it is judged. The class GUID
  // is matched exactly: ending in 10318 it is left out, ending in 10319 it is kept. The row
  // starting {ABCDEF012-345 still has the right total of 38 characters but its first dash is one
  // place late, so checking length alone would not be enough.
  const NameCase cases[] = {
      {"{4d36e972-e325-11ce-bfc1-08002be10319}", "{4D36E972-E325-11CE-BFC1-08002BE10319}"},
      {"  {ABCDEF01-2345-6789-ABCD-EF0123456789}\t", "{ABCDEF01-2345-6789-ABCD-EF0123456789}"},
      {"{4D36E972-E325-11CE-BFC1-08002BE10318}", ""},  // the adapter class itself
      {"{4d36e972-e325-11ce-bfc1-08002be10318}", ""},
      {"eth0", ""},
      {"", ""},
      {"ABCDEF01-2345-6789-ABCD-EF0123456789", ""},
      {"{ABCDEF01-2345-6789-ABCD-EF012345678}", ""},
      {"{ABCDEF01-2345-6789-ABCD-EF01234567890}", ""},
      {"{ABCDEF01-2345-6789-ABCD-EF0123456789}x", ""},
      {"{ABCDEF0G-2345-6789-ABCD-EF0123456789}", ""},
      {"{ABCDEF01+2345-6789-ABCD-EF0123456789}", ""},
      {"{ABCDEF012-345-6789-ABCD-EF0123456789}", ""},
      {"(ABCDEF01-2345-6789-ABCD-EF0123456789)", ""},
  };
  for (const NameCase& c : cases) {
    const Hardware hw = buildHardware({ethernet(kIntelMac, c.guid)}, "");
    // The first character of an empty string is the terminating zero, so "" gives an empty list
    // and not a list holding one empty string.
    const std::vector<std::string> expected =
        *c.nic ? std::vector<std::string>{c.nic} : std::vector<std::string>{};
    EXPECT_EQ(hw.nics, expected) << c.guid;
    // The address counts whatever the name looks like.
    EXPECT_EQ(hw.macs, std::vector<std::string>{"00:1A:2B:3C:4D:5E"}) << c.guid;
  }
}

TEST(BuildHardware, NothingReadableGivesEmptyIdentity) {
  // Finding no adapter and no serial is a valid outcome with empty fields, not an error.
  const Hardware hw = buildHardware({}, "");
  EXPECT_TRUE(hw.macs.empty());
  EXPECT_TRUE(hw.nics.empty());
  EXPECT_EQ(hw.disk, "");
}

TEST(BuildHardware, DiskIsTheNormalisedSerial) {
  // The second serial is one of the generic ones, so disk ends up empty, just as when no serial
  // was read.
  EXPECT_EQ(buildHardware({}, "  s3z9nb0k123456a \n").disk, "S3Z9NB0K123456A");
  EXPECT_EQ(buildHardware({}, "0123456789").disk, "");
}

// An empty disk means the serial is dropped. The fields are std::string because some rows are
// built at run time.
struct DiskCase {
  const char* name;
  std::string raw;
  std::string disk;
};

TEST(NormalizeDisk, TrimsUpperCasesAndDropsGenericOrOverlongSerials) {
  // 64 pairs make 128 characters, the longest serial that is kept.
  std::string ordinary128;
  for (int i = 0; i < 64; ++i) ordinary128 += "AB";
  // Leading zeros and filler do not count as significant, and six significant characters are
  // needed: 00000ABCDE leaves five and is dropped, 0000ABCDEF leaves six and is kept with its
  // zeros. One character repeated throughout is dropped even when split into groups, but ABABABAB
  // is kept. The AA prefix needs ten zeros after it, so nine are fine. Length is measured after
  // trimming: the last row has 131 raw characters and still passes.
  const DiskCase cases[] = {
      {"blanks and lower case", "  wd-wcc4e1234567\t ", "WD-WCC4E1234567"},
      {"ordinary", "S3Z9NB0K123456A", "S3Z9NB0K123456A"},
      {"empty", "", ""},
      {"only blanks", " \t\n ", ""},
      {"fifteen zeros and a one", "0000000000000001", ""},
      {"five significant after zeros", "00000ABCDE", ""},
      {"six significant after zeros", "0000ABCDEF", "0000ABCDEF"},
      {"five significant after filler", "_-. 0.0ABC12", ""},
      {"filler only inside is kept", "AB_CD-EF", "AB_CD-EF"},
      {"generic hexadecimal digits", "0123456789ABCDEF", ""},
      {"generic hexadecimal digits in lower case", "0123456789abcdef", ""},
      {"generic digits", "0123456789", ""},
      {"generic digits from one", "1234567890", ""},
      {"a generic serial is matched whole, not as a prefix", "12345678901", "12345678901"},
      {"QM000 prefix", "QM00001234", ""},
      {"QM000 prefix in lower case", "qm000xyz987", ""},
      {"AA0000000000 prefix", "AA0000000000XYZ", ""},
      {"shorter AA prefix is fine", "AA000000000XYZ", "AA000000000XYZ"},
      {"groups of F", "FFFF-FFFF-FFFF-FFFF", ""},
      {"groups of lower-case f", "ffff_ffff ffff.ffff", ""},
      {"ones with blanks", "1111 1111 1111", ""},
      {"two characters repeated", "ABABABAB", "ABABABAB"},
      {"128 characters", ordinary128, ordinary128},
      {"129 characters", ordinary128 + "A", ""},
      {"128 characters with blanks around", "  " + ordinary128 + " ", ordinary128},
  };
  for (const DiskCase& c : cases) {
    EXPECT_EQ(normalizeDisk(c.raw), c.disk) << c.name;
  }
}

TEST(GenericDisk, LooksAtTheTrimmedUpperCasedSerial) {
  // The check trims and upper-cases for itself, so a raw serial can be passed in. An empty serial
  // counts as generic.
  EXPECT_TRUE(genericDisk("0123456789abcdef"));
  EXPECT_TRUE(genericDisk(" 1234567890 "));
  EXPECT_TRUE(genericDisk(""));
  EXPECT_FALSE(genericDisk("wd-wcc4e1234567"));
}

// A STORAGE_DEVICE_DESCRIPTOR of `size` bytes whose serial offset field says `offset` and which
// holds `serial` at `at`.
Bytes descriptor(std::size_t size, std::uint32_t offset, std::size_t at = 0,
                 const std::string& serial = "") {
  // The filler is not zero, so bytes that were never set cannot pass for a string terminator.
  Bytes bytes(size, 0xAA);
  // The serial offset is a 32-bit little-endian field at byte 24: 0x104 is stored as 04 01 00 00.
  // The size bound lets a descriptor be too short for the field; with 27 bytes only three of its
  // four bytes are written.
  for (std::size_t i = 0; i < 4 && 24 + i < size; ++i) {
    bytes[24 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
  }
  // Characters that would fall past the end are cut off, so the descriptor keeps exactly the
  // requested size.
  for (std::size_t i = 0; i < serial.size() && at + i < size; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(serial[i]);
  }
  return bytes;
}

struct DescriptorCase {
  const char* name;
  Bytes bytes;
  std::string serial;
};

TEST(SerialFromDescriptor, ReadsTheZeroTerminatedSerialInsideTheDescriptor) {
  // Strings with a zero inside are given an explicit length, since a plain literal would stop at
  // that zero. A serial ends at a zero or at the end of the descriptor, whichever comes first. In
  // 48 bytes offset 47 is the last usable one, and in 64 bytes offset 64 is already outside.
  // Offset zero means no serial, even though that row holds one at byte 40. The single X is
  // returned because judging serials is left to normalizeDisk.
  const DescriptorCase cases[] = {
      {"valid with blanks", descriptor(64, 40, 40, std::string("  WD-123 \t\0", 11)), "WD-123"},
      {"serial runs to the end", descriptor(48, 40, 40, "ABCDEFGH"), "ABCDEFGH"},
      {"serial in the last byte", descriptor(48, 47, 47, "X"), "X"},
      {"serial is empty", descriptor(48, 40, 40, std::string("\0", 1)), ""},
      {"offset above 255", descriptor(300, 0x104, 0x104, std::string("Z9\0", 3)), "Z9"},
      {"27 bytes", descriptor(27, 20, 20, std::string("ABC\0", 4)), ""},
      {"offset zero", descriptor(64, 0, 40, "WD-123"), ""},
      {"offset at the end", descriptor(64, 64), ""},
      {"offset past the end", descriptor(64, 65), ""},
      {"offset far past the end", descriptor(64, 0xFFFFFFFF), ""},
      {"empty", Bytes{}, ""},
  };
  for (const DescriptorCase& c : cases) {
    EXPECT_EQ(serialFromDescriptor(c.bytes), c.serial) << c.name;
  }
}

}  // namespace
}  // namespace qor::launcher
