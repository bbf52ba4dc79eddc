// The hardware identity's collection on Windows, driven by a stand-in machine: the adapter list
// written into the caller's buffer as Windows writes it, a registry, and the volume and disk
// devices with their answers. Wine answers none of these as Windows does, so the real calls are
// only run to show that they come back, empty or not, without harm.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include "platform/windows/hardware_windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/hwid.h"

namespace qor::platform::windows {
namespace {

// The adapter's name, braces included, is appended straight after the final backslash and followed
// by "\Connection", so the backslash has to stay.
constexpr std::wstring_view kClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
// These two codes are the keys of the fake's `answers`, `inputs` and `outputSizes`. They are
// spelled out as numbers here, so a caller that sends any other code finds no answer and gets
// ERROR_INVALID_FUNCTION.
constexpr std::uint32_t kVolumeDiskExtents = 0x560000;
constexpr std::uint32_t kStorageQueryProperty = 0x2D1400;

// One adapter as listAdapters lays it out in an IP_ADAPTER_ADDRESSES record. The claimed address
// length is kept apart from the bytes so that a test can make the record lie about it.
struct AdapterSpec {
  std::string name;
  std::vector<std::uint8_t> mac;
  std::uint32_t ifType = 6;
  std::optional<ULONG> addressLength;  // as the record claims; mac.size() when not given
  bool noName = false;                 // AdapterName is null
};

// The code and the bytes are independent: deviceControl copies the bytes even when the code is an
// error, because ERROR_MORE_DATA comes with a partial answer that the caller may still read.
struct DeviceAnswer {
  std::uint32_t code = ERROR_SUCCESS;
  std::vector<std::uint8_t> bytes;
  // Set this to claim fewer or more bytes than were copied. Left unset, the caller is told the
  // count really copied, which its own buffer limits.
  std::optional<std::uint32_t> returned;  // bytes.size() when not given
};

// The value is held as raw bytes, two for each UTF-16 unit, as the registry hands it out. The
// registry does not promise a closing NUL, hence the switch: "PC" takes 6 bytes with it and 4
// without.
RegistryValue stringValue(std::wstring_view text, bool withNul = true) {
  RegistryValue value{.type = REG_SZ};
  std::wstring stored(text);
  if (withNul) stored += L'\0';
  value.data.resize(stored.size() * sizeof(wchar_t));
  std::memcpy(value.data.data(), stored.data(), value.data.size());
  return value;
}

// Writes the lowest byte first, as Windows structures hold their numbers: 0x560000 becomes 00 00
// 56 00. Nothing is checked or grown here, so the four bytes from `at` must already exist.
void putUint32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A VOLUME_DISK_EXTENTS with room for one extent: the count at 0, then the extent from 8, since
// its 64-bit fields need that alignment, with the disk number first. The count is written as
// given, so extents(2, 1) claims two extents while holding only the first.
std::vector<std::uint8_t> extents(std::uint32_t count, std::uint32_t disk) {
  std::vector<std::uint8_t> bytes(32, 0);
  putUint32(bytes, 0, count);
  putUint32(bytes, 8, disk);
  return bytes;
}

// A STORAGE_DEVICE_DESCRIPTOR of `size` bytes whose serial offset is `offset`, with `serial`
// written there (as far as it fits).
std::vector<std::uint8_t> descriptor(std::string_view serial, std::uint32_t offset = 40,
                                     std::size_t size = 0) {
  // Left at 0, the size just holds the serial and its NUL: "ABC123456" at offset 40 gives 40 + 9 +
  // 1 = 50 bytes.
  if (size == 0) size = offset + serial.size() + 1;
  std::vector<std::uint8_t> bytes(size, 0);
  putUint32(bytes, 0, 1);  // Version
  putUint32(bytes, 4, static_cast<std::uint32_t>(size));
  putUint32(bytes, 24, offset);
  // An explicit size may cut the serial or leave no NUL after it. With offset 28 and size 34,
  // "XYZ789" fills bytes 28 to 33, and the descriptor ends right there.
  for (std::size_t i = 0; i < serial.size() && offset + i < size; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(serial[i]);
  }
  return bytes;
}

// Some fields are set by a test to shape the machine, and the others record what the code under
// test asked of it. The functions from calls() keep a pointer to this object and read its fields
// at each call, so it must outlive them and stay where it is; changes made between calls take
// effect.
class FakeMachine {
 public:
  std::vector<AdapterSpec> adapters;
  // Answers given to the first adapter calls whatever the buffer: {code, size asked for}.
  std::deque<std::pair<std::uint32_t, std::uint32_t>> forced;
  // The first record's link points outside the buffer.
  bool brokenChain = false;
  // Noted before the fake writes its own size back, so this is what the caller offered. Its length
  // is also the number of calls made.
  std::vector<std::uint32_t> offered;  // buffer size of each adapter call

  // The lookup is an exact match, letter case included, unlike the real registry's. A key must
  // therefore be spelled just as pnp() builds it.
  std::map<std::wstring, RegistryValue> registry;  // "key|value name"
  std::vector<std::wstring> registryKeys;          // every key asked for

  std::wstring systemDir = L"C:\\windows\\system32";
  std::set<std::wstring> devices{L"\\\\.\\C:", L"\\\\.\\PhysicalDrive0"};
  std::map<std::uint32_t, DeviceAnswer> answers;  // by control code
  // Paths in the order they were tried, failed attempts included.
  std::vector<std::wstring> opened;
  // Handles opened and not yet closed. A test that finds this empty at the end knows that nothing
  // leaked.
  std::set<DeviceHandle> open;
  // Each call overwrites the entry for its code, so only the latest input is kept, and the same
  // holds for `outputSizes`.
  std::map<std::uint32_t, std::vector<std::uint8_t>> inputs;  // by control code
  std::map<std::uint32_t, std::size_t> outputSizes;           // by control code

  // Widens the name one byte at a time, which is right only for ASCII names such as these GUIDs.
  void pnp(const std::string& name, RegistryValue value) {
    registry[std::wstring(kClassKey) + std::wstring(name.begin(), name.end()) +
             L"\\Connection|PnPInstanceId"] = std::move(value);
  }

  HardwareCalls calls() {
    return HardwareCalls{
        .adaptersAddresses = [this](void* buffer,
                                    std::uint32_t* size) { return listAdapters(buffer, size); },
        .registryValue = [this](const std::wstring& key,
                                const std::wstring& name) -> std::optional<RegistryValue> {
          // Recorded before the lookup, so that keys without a value show up too. A test can then
          // tell "looked up and missing" from "never looked up".
          registryKeys.push_back(key);
          const auto found = registry.find(key + L"|" + name);
          if (found == registry.end()) return std::nullopt;
          return found->second;
        },
        .systemDirectory = [this] { return systemDir; },
        .openDevice = [this](const std::wstring& path) -> DeviceHandle {
          opened.push_back(path);
          if (!devices.contains(path)) return nullptr;
          // The path has already been added, so the first handle is 1 and never null, which would
          // mean failure. Failed opens advance the number as well, so no two handles of one
          // machine are alike.
          DeviceHandle handle = reinterpret_cast<DeviceHandle>(opened.size());
          open.insert(handle);
          return handle;
        },
        .closeDevice =
            [this](DeviceHandle handle) {
              // erase() gives 0 for a handle that is not in the set, so closing one twice fails
              // the test just as closing an unknown one does.
              EXPECT_EQ(open.erase(handle), 1u) << "closed a device that was not open";
            },
        .deviceControl = [this](DeviceHandle handle, std::uint32_t code,
                                std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                std::uint32_t* returned) -> std::uint32_t {
          EXPECT_TRUE(open.contains(handle));
          inputs[code].assign(in.begin(), in.end());
          outputSizes[code] = out.size();
          const auto found = answers.find(code);
          // Returns before `*returned` is written, so the caller's own starting value stays in
          // place.
          if (found == answers.end()) return ERROR_INVALID_FUNCTION;
          const DeviceAnswer& answer = found->second;
          // The copy stops at the end of the caller's buffer whatever the answer claims. A false
          // `returned` therefore misleads the caller without the fake itself writing out of
          // bounds.
          const std::size_t n = std::min(out.size(), answer.bytes.size());
          std::memcpy(out.data(), answer.bytes.data(), n);
          *returned = answer.returned.value_or(static_cast<std::uint32_t>(n));
          return answer.code;
        },
    };
  }

 private:
  // Plays GetAdaptersAddresses in three stages: scripted answers first, then the size check, then
  // the list itself. `*size` is the buffer's size on entry and, after an overflow, the size to ask
  // for next.
  std::uint32_t listAdapters(void* buffer, std::uint32_t* size) {
    offered.push_back(*size);
    // Each scripted answer serves one call and leaves the buffer untouched. Once they run out, the
    // calls fall through to the real list.
    if (!forced.empty()) {
      const auto [code, asked] = forced.front();
      forced.pop_front();
      *size = asked;
      return code;
    }
    // The names live in the same buffer, behind the records, so each adds its length and a NUL to
    // the total.
    std::size_t needed = adapters.size() * sizeof(IP_ADAPTER_ADDRESSES);
    for (const AdapterSpec& a : adapters) needed += a.name.size() + 1;
    if (*size < needed) {
      *size = static_cast<std::uint32_t>(needed);
      return ERROR_BUFFER_OVERFLOW;
    }
    // With no adapters nothing is needed, so the size check above cannot fail and this line is
    // reached with any buffer.
    if (adapters.empty()) return ERROR_NO_DATA;
    // Fields not set below must read as zero or null, whatever the caller's buffer held before.
    std::memset(buffer, 0, *size);
    auto* records = static_cast<IP_ADAPTER_ADDRESSES*>(buffer);
    // The first byte after the last record. Each name moves this pointer on by its length and NUL,
    // in step with the sum in `needed`.
    char* names = reinterpret_cast<char*>(records + adapters.size());
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      const AdapterSpec& a = adapters[i];
      IP_ADAPTER_ADDRESSES& r = records[i];
      r.Length = sizeof r;
      r.Next = i + 1 < adapters.size() ? &records[i + 1] : nullptr;
      std::memcpy(names, a.name.c_str(), a.name.size() + 1);
      // The name's bytes are written either way; only the pointer to them is withheld.
      r.AdapterName = a.noName ? nullptr : names;
      names += a.name.size() + 1;
      // PhysicalAddress has room for 8 bytes, so the copy stops there, while the length on the
      // next line may claim more.
      std::memcpy(r.PhysicalAddress, a.mac.data(), std::min<std::size_t>(a.mac.size(), 8));
      r.PhysicalAddressLength = a.addressLength.value_or(static_cast<ULONG>(a.mac.size()));
      r.IfType = a.ifType;
    }
    // Needs at least one adapter. The second record, if there is one, is still in the buffer, but
    // nothing leads to it any more.
    if (brokenChain) records[0].Next = &outside_;
    return ERROR_SUCCESS;
  }

  // Real, zeroed memory with a null Next. A reader that wrongly follows the link finds one blank
  // adapter too many, so the test fails on the count and not with a crash.
  IP_ADAPTER_ADDRESSES outside_{};
};

const std::string kGuidA = "{11111111-2222-3333-4444-555555555555}";
const std::string kGuidB = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

// The order given by Windows must be kept, so the GUIDs are listed against their sorted order. The
// values in the registry differ in their closing NUL, yet both must come out as plain text, and a
// record without a name is still listed.
TEST(NetworkAdapters, ReadsEachRecordInWindowsOrder) {
  FakeMachine machine;
  machine.adapters = {
      {.name = kGuidB, .mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, .ifType = 71},
      {.name = kGuidA, .mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, .ifType = 6},
      // A record may claim more address bytes than its 8; no more than 8 are read.
      {.name = "loopback", .mac = {1, 2, 3, 4, 5, 6, 7, 8}, .ifType = 24, .addressLength = 20},
      {.name = "", .mac = {}, .ifType = 131, .noName = true},
  };
  machine.pnp(kGuidB, stringValue(L"USB\\VID_0BDA&PID_8179\\00E04C000001"));
  machine.pnp(kGuidA, stringValue(L"PCI\\VEN_8086&DEV_100E\\3&267A616A", false));
  const auto adapters = networkAdapters(machine.calls());
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0].name, kGuidB);
  EXPECT_EQ(adapters[0].ifType, 71u);
  EXPECT_EQ(adapters[0].mac, (std::vector<std::uint8_t>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
  EXPECT_EQ(adapters[0].pnp, "USB\\VID_0BDA&PID_8179\\00E04C000001");
  EXPECT_EQ(adapters[1].name, kGuidA);
  EXPECT_EQ(adapters[1].pnp, "PCI\\VEN_8086&DEV_100E\\3&267A616A");
  EXPECT_EQ(adapters[2].mac, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // "loopback" has no value in the registry, which leaves the id empty without dropping the
  // adapter.
  EXPECT_EQ(adapters[2].pnp, "");
  EXPECT_EQ(adapters[3].name, "");
  EXPECT_TRUE(adapters[3].mac.empty());
  EXPECT_EQ(machine.offered.front(), 15360u);
}

// Comparing the offered sizes also checks the number of calls. In "four overflows" the last answer
// asks for 50000, but no fifth call follows and the list is empty. A request for 100 bytes is
// offered as 104, the next multiple of 8, while 20000, 30000 and 40000 are multiples already and
// stay as they are.
TEST(NetworkAdapters, GrowsTheBufferAsAskedAtMostFourCallsInAll) {
  const AdapterSpec one{.name = kGuidA, .mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
  const struct {
    const char* what;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> forced;
    std::size_t adapters;
    std::vector<std::uint32_t> offered;
  } cases[] = {
      {"at once", {}, 1, {15360}},
      {"one overflow", {{ERROR_BUFFER_OVERFLOW, 40000}}, 1, {15360, 40000}},
      {"three overflows",
       {{ERROR_BUFFER_OVERFLOW, 20000},
        {ERROR_BUFFER_OVERFLOW, 30000},
        {ERROR_BUFFER_OVERFLOW, 40000}},
       1,
       {15360, 20000, 30000, 40000}},
      {"four overflows",
       {{ERROR_BUFFER_OVERFLOW, 20000},
        {ERROR_BUFFER_OVERFLOW, 30000},
        {ERROR_BUFFER_OVERFLOW, 40000},
        {ERROR_BUFFER_OVERFLOW, 50000}},
       0,
       {15360, 20000, 30000, 40000}},
      // An overflow that asks for no more than it had is retried all the same, within the four.
      {"size not grown",
       {{ERROR_BUFFER_OVERFLOW, 100},
        {ERROR_BUFFER_OVERFLOW, 100},
        {ERROR_BUFFER_OVERFLOW, 100},
        {ERROR_BUFFER_OVERFLOW, 100}},
       0,
       {15360, 104, 104, 104}},
      {"another error", {{ERROR_NOT_ENOUGH_MEMORY, 0}}, 0, {15360}},
      {"no adapters", {{ERROR_NO_DATA, 15360}}, 0, {15360}},
      {"an error after an overflow",
       {{ERROR_BUFFER_OVERFLOW, 40000}, {ERROR_INVALID_PARAMETER, 40000}},
       0,
       {15360, 40000}},
      // A size no adapter list comes near is not allocated.
      {"absurd size", {{ERROR_BUFFER_OVERFLOW, 0xFFFFFFF0u}}, 0, {15360}},
      {"zero size", {{ERROR_BUFFER_OVERFLOW, 0}}, 0, {15360}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMachine machine;
    // The one adapter is what the fake lists once the scripted answers are used up, so a result of
    // 1 means that a later call was made and its list was read.
    machine.adapters = {one};
    machine.forced = c.forced;
    EXPECT_EQ(networkAdapters(machine.calls()).size(), c.adapters);
    EXPECT_EQ(machine.offered, c.offered);
  }
}

// Here the overflow comes from the fake's own size check and not from a script. 60 records outgrow
// 15360 bytes as soon as one takes more than 256, which IP_ADAPTER_ADDRESSES does.
TEST(NetworkAdapters, AListBiggerThanTheFirstBufferIsReadWhole) {
  FakeMachine machine;
  for (int i = 0; i < 60; ++i) {
    machine.adapters.push_back({.name = "{" + std::to_string(i) + "}", .mac = {0, 1, 2, 3, 4, 5}});
  }
  EXPECT_EQ(networkAdapters(machine.calls()).size(), 60u);
  // One overflow and one success: the second buffer has the size asked for, and that is enough.
  ASSERT_EQ(machine.offered.size(), 2u);
  EXPECT_GT(machine.offered[1], 15360u);
}

// The bad link is not an error for the whole list: the record read before it is kept, and the
// second adapter is lost with the link.
TEST(NetworkAdapters, ALinkLeadingOutOfTheBufferEndsTheList) {
  FakeMachine machine;
  machine.adapters = {{.name = kGuidA, .mac = {0, 1, 2, 3, 4, 5}},
                      {.name = kGuidB, .mac = {0, 1, 2, 3, 4, 6}}};
  machine.brokenChain = true;
  const auto adapters = networkAdapters(machine.calls());
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].name, kGuidA);
}

// Both string types are accepted and come out as UTF-8, so the accented letter U+00E7 becomes the
// bytes C3 A7. Other types give nothing even when their bytes would read as text. Five bytes hold
// two whole UTF-16 units, so the odd last byte is dropped and "PC" is left.
TEST(AdapterPnpId, ReadsOnlyAStringValueOfTheAdaptersOwnKey) {
  const struct {
    const char* what;
    std::optional<RegistryValue> value;
    std::string pnp;
  } cases[] = {
      {"with its NUL", stringValue(L"PCI\\VEN_10EC&DEV_8168\\01"), "PCI\\VEN_10EC&DEV_8168\\01"},
      {"without its NUL", stringValue(L"PCI\\VEN_10EC", false), "PCI\\VEN_10EC"},
      {"expandable string", RegistryValue{REG_EXPAND_SZ, stringValue(L"USB\\X").data}, "USB\\X"},
      {"accented", stringValue(L"USB\\VID_1\\a\u00e7\u00e3o"), "USB\\VID_1\\a\xc3\xa7\xc3\xa3o"},
      {"missing", std::nullopt, ""},
      {"a number", RegistryValue{REG_DWORD, {1, 0, 0, 0}}, ""},
      {"binary", RegistryValue{REG_BINARY, stringValue(L"PCI\\X").data}, ""},
      {"empty", RegistryValue{REG_SZ, {}}, ""},
      {"odd byte count", RegistryValue{REG_SZ, {'P', 0, 'C', 0, 'I'}}, "PC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMachine machine;
    if (c.value) machine.pnp(kGuidA, *c.value);
    EXPECT_EQ(adapterPnpId(machine.calls(), kGuidA), c.pnp);
    // Exactly one key is asked for, also when the value is missing: no other place is tried.
    ASSERT_EQ(machine.registryKeys.size(), 1u);
    EXPECT_EQ(machine.registryKeys[0],
              std::wstring(kClassKey) + L"{11111111-2222-3333-4444-555555555555}\\Connection");
  }
}

// An empty name would lead to the class key's own Connection, one with backslashes to some other
// key, and "\xff" is not valid UTF-8. An empty result alone would prove little, since a missing
// value gives the same, so the test also checks that no key was asked for.
TEST(AdapterPnpId, ANameThatIsNoSingleKeyIsNotLookedUp) {
  for (const std::string& name :
       {std::string(), std::string("..\\..\\Other"), std::string("\xff")}) {
    FakeMachine machine;
    EXPECT_EQ(adapterPnpId(machine.calls(), name), "");
    EXPECT_TRUE(machine.registryKeys.empty()) << name;
  }
}

// A machine on which every step succeeds, for tests to break or vary. The serial is padded with
// spaces and a tab, so each test that reads it checks the trimming too.
FakeMachine diskMachine(std::uint32_t disk = 0) {
  FakeMachine machine;
  // Replaces the default devices, so that with disk 3 an attempt to open PhysicalDrive0 fails.
  machine.devices = {L"\\\\.\\C:", L"\\\\.\\PhysicalDrive" + std::to_wstring(disk)};
  machine.answers[kVolumeDiskExtents] = {.bytes = extents(1, disk)};
  machine.answers[kStorageQueryProperty] = {.bytes = descriptor("  WD-WCC4N7ABCDEF \t")};
  return machine;
}

// Disk 3 shows that the number comes from the volume's answer and is not assumed to be 0.
TEST(SystemDiskSerial, FollowsTheSystemFolderToItsDisk) {
  FakeMachine machine = diskMachine(3);
  EXPECT_EQ(systemDiskSerial(machine.calls()), "WD-WCC4N7ABCDEF");
  EXPECT_EQ(machine.opened, (std::vector<std::wstring>{L"\\\\.\\C:", L"\\\\.\\PhysicalDrive3"}));
  EXPECT_TRUE(machine.open.empty()) << "a device was left open";
  // The extents query takes no input, unlike the storage query below.
  EXPECT_TRUE(machine.inputs[kVolumeDiskExtents].empty());
  EXPECT_EQ(machine.outputSizes[kVolumeDiskExtents], 256u);
  // StorageDeviceProperty (0), PropertyStandardQuery (0), in 12 bytes.
  EXPECT_EQ(machine.inputs[kStorageQueryProperty], std::vector<std::uint8_t>(12, 0));
  EXPECT_EQ(machine.outputSizes[kStorageQueryProperty], 1024u);
}

// With ERROR_MORE_DATA the returned length may be 0, though the first extent is in the buffer. It
// must be used all the same, so the length check that refuses a short successful answer cannot
// apply here.
TEST(SystemDiskSerial, AVolumeOverSeveralDisksUsesTheFirst) {
  FakeMachine machine = diskMachine(1);
  machine.answers[kVolumeDiskExtents] = {
      .code = ERROR_MORE_DATA, .bytes = extents(2, 1), .returned = 0};
  EXPECT_EQ(systemDiskSerial(machine.calls()), "WD-WCC4N7ABCDEF");
}

// Each case breaks one step of a working machine. 8 returned bytes end just before the disk number
// at offset 8, and 27 end inside the serial offset at 24 to 27. A serial offset of 0 means that
// the disk reports none.
TEST(SystemDiskSerial, AnyFailedStepGivesNothingAndClosesWhatItOpened) {
  const struct {
    const char* what;
    void (*change)(FakeMachine&);
  } cases[] = {
      {"no system folder", [](FakeMachine& m) { m.systemDir = L""; }},
      {"system folder without a drive", [](FakeMachine& m) { m.systemDir = L"\\\\srv\\w\\s32"; }},
      {"volume does not open", [](FakeMachine& m) { m.devices.erase(L"\\\\.\\C:"); }},
      {"extents refused",
       [](FakeMachine& m) { m.answers[kVolumeDiskExtents].code = ERROR_ACCESS_DENIED; }},
      {"no extents", [](FakeMachine& m) { m.answers[kVolumeDiskExtents].bytes = extents(0, 0); }},
      {"extents cut short", [](FakeMachine& m) { m.answers[kVolumeDiskExtents].returned = 8; }},
      {"extents longer than the buffer",
       [](FakeMachine& m) { m.answers[kVolumeDiskExtents].returned = 4096; }},
      {"disk does not open", [](FakeMachine& m) { m.devices.erase(L"\\\\.\\PhysicalDrive0"); }},
      {"query refused",
       [](FakeMachine& m) { m.answers[kStorageQueryProperty].code = ERROR_INVALID_FUNCTION; }},
      {"query cut short", [](FakeMachine& m) { m.answers[kStorageQueryProperty].returned = 27; }},
      {"no serial",
       [](FakeMachine& m) { m.answers[kStorageQueryProperty].bytes = descriptor("", 0, 64); }},
      {"blank serial",
       [](FakeMachine& m) { m.answers[kStorageQueryProperty].bytes = descriptor("   "); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMachine machine = diskMachine();
    c.change(machine);
    EXPECT_EQ(systemDiskSerial(machine.calls()), "");
    // When the disk does not open, the volume has already been opened, so the early exits must
    // close it too.
    EXPECT_TRUE(machine.open.empty()) << "a device was left open";
  }
}

TEST(SystemDiskSerial, OnlyTheBytesReturnedAreRead) {
  // A serial whose end lies past the returned length is cut where the answer ends.
  FakeMachine machine = diskMachine();
  // The serial starts at 40 and 46 bytes are claimed, which leaves 6 characters. The rest is in
  // the buffer as well, so only respect for the returned length cuts it.
  machine.answers[kStorageQueryProperty] = {.bytes = descriptor("S3Z9NB0K123456", 40),
                                            .returned = 46};
  EXPECT_EQ(systemDiskSerial(machine.calls()), "S3Z9NB");
  // An answer that claims more than the buffer holds is read up to the buffer's end.
  machine.answers[kStorageQueryProperty] = {.bytes = descriptor("S3Z9NB0K123456"),
                                            .returned = 5000};
  EXPECT_EQ(systemDiskSerial(machine.calls()), "S3Z9NB0K123456");
}

// Only a letter followed by a colon counts, and its case is kept. Network paths, a digit and a
// lone letter give an empty string, which systemDiskSerial turns into an empty serial.
TEST(DriveOf, TakesTheDriveLetterAndColon) {
  EXPECT_EQ(driveOf(L"C:\\Windows\\system32"), L"C:");
  EXPECT_EQ(driveOf(L"d:\\w"), L"d:");
  EXPECT_EQ(driveOf(L"C:"), L"C:");
  EXPECT_EQ(driveOf(L"\\\\server\\share\\w"), L"");
  EXPECT_EQ(driveOf(L"1:\\w"), L"");
  EXPECT_EQ(driveOf(L"C"), L"");
}

// The serial runs from its offset to a NUL or to the end of the bytes, whichever comes first, and
// is then trimmed. An offset at or past the end, such as 4000 in 64 bytes, gives an empty serial.
TEST(SerialFromDescriptor, EdgesOfTheDescriptor) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string serial;
  } cases[] = {
      {"plain", descriptor("ABC123456"), "ABC123456"},
      {"trimmed", descriptor(" \t ABC123456  "), "ABC123456"},
      {"27 bytes", descriptor("", 0, 27), ""},
      {"28 bytes, no serial", descriptor("", 0, 28), ""},
      {"offset at the end", descriptor("", 40, 40), ""},
      {"offset past the end", descriptor("", 4000, 64), ""},
      {"no NUL before the end", descriptor("XYZ789", 28, 34), "XYZ789"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialFromDescriptor(c.bytes), c.serial) << c.what;
}

// From the calls to the identity the session request sends: the same records the Linux side
// gives, filtered by the same rules.
TEST(Identity, AMachineSeenThroughTheFilters) {
  // Two of the five adapters remain. They are listed with 5F before 5E, but the result is sorted,
  // and the lower-case GUID comes out in capitals. The lower-case "usb" id counts like "USB". The
  // fourth has a PCI id like the first, so its address is what rules it out.
  FakeMachine machine = diskMachine();
  machine.adapters = {
      {.name = "{bbbbbbbb-0000-0000-0000-000000000002}",
       .mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F}},
      {.name = kGuidA, .mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, .ifType = 71},
      {.name = "{CCCCCCCC-0000-0000-0000-000000000003}", .mac = {0x0A, 0, 0, 0, 0, 1}},  // virtual
      {.name = "{DDDDDDDD-0000-0000-0000-000000000004}", .mac = {0x02, 0, 0x4C, 0x4F, 0x4F, 0x50}},
      {.name = "{EEEEEEEE-0000-0000-0000-000000000005}",
       .mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x60}},
  };
  machine.pnp("{bbbbbbbb-0000-0000-0000-000000000002}", stringValue(L"PCI\\VEN_8086&DEV_15B8\\1"));
  machine.pnp(kGuidA, stringValue(L"usb\\vid_0bda&pid_8179\\2"));
  machine.pnp("{CCCCCCCC-0000-0000-0000-000000000003}", stringValue(L"ROOT\\NET\\0000"));
  machine.pnp("{DDDDDDDD-0000-0000-0000-000000000004}", stringValue(L"PCI\\VEN_1AF4&DEV_1000\\3"));
  // The fifth has no instance id in the registry: not counted.
  std::vector<launcher::AdapterInfo> infos;
  for (auto& a : networkAdapters(machine.calls())) {
    infos.push_back({.ifType = a.ifType, .mac = a.mac, .guid = a.name, .pnp = a.pnp});
  }
  const launcher::Hardware hardware =
      launcher::buildHardware(infos, systemDiskSerial(machine.calls()));
  EXPECT_EQ(hardware.macs, (std::vector<std::string>{"00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5F"}));
  EXPECT_EQ(hardware.nics, (std::vector<std::string>{"{11111111-2222-3333-4444-555555555555}",
                                                     "{BBBBBBBB-0000-0000-0000-000000000002}"}));
  EXPECT_EQ(hardware.disk, "WD-WCC4N7ABCDEF");

  // A disk that reports a placeholder serial gives none.
  machine.answers[kStorageQueryProperty].bytes = descriptor(" 0123456789abcdef ");
  // The adapters are reused as they are; only the disk's answer has changed. The blanks around the
  // placeholder show that it is recognised after trimming.
  EXPECT_EQ(launcher::buildHardware(infos, systemDiskSerial(machine.calls())).disk, "");
}

// The registry and system folder calls as they are made on this Windows (Wine here, which has
// these keys too).
TEST(SystemCalls, ReadTheRegistryAndTheSystemFolder) {
  const HardwareCalls& calls = systemCalls();
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  const auto version = calls.registryValue(key, L"CurrentVersion");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->type, static_cast<std::uint32_t>(REG_SZ));
  // Four bytes: room for at least one character and its NUL.
  EXPECT_GE(version->data.size(), 2 * sizeof(wchar_t));
  // A missing value and a missing key must look the same to the caller: no value, and no error to
  // handle.
  EXPECT_FALSE(calls.registryValue(key, L"NoSuchValueAnywhere"));
  EXPECT_FALSE(calls.registryValue(key + L"\\NoSuchKeyAnywhere", L"CurrentVersion"));
  const std::wstring folder = calls.systemDirectory();
  // Without a drive letter here, systemDiskSerial would have no volume to open.
  EXPECT_FALSE(driveOf(folder).empty());
  // Opening a device that does not exist fails cleanly.
  EXPECT_EQ(calls.openDevice(L"\\\\.\\PhysicalDrive987"), nullptr);
}

// This Windows (Wine here): the calls come back, whatever they find, and every field stays
// within its bounds. Under Wine the registry has no adapter keys, so no adapter counts.
TEST(Identity, TheRealCallsReturn) {
  // These overloads take no HardwareCalls and so ask the real machine. What they find differs from
  // one machine to the next, so only limits that hold everywhere are checked.
  const auto adapters = platform::networkAdapters();
  for (const NetworkAdapter& adapter : adapters) EXPECT_LE(adapter.mac.size(), 8u);
  const std::string serial = platform::systemDiskSerial();
  const launcher::Hardware hardware = launcher::collectHardware();
  ::testing::Test::RecordProperty("adapters", static_cast<int>(adapters.size()));
  ::testing::Test::RecordProperty("disk", serial);
  // The filters may drop adapters but never add an address.
  EXPECT_LE(hardware.macs.size(), adapters.size());
}

}  // namespace
}  // namespace qor::platform::windows
