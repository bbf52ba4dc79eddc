#include "platform/windows/hardware_windows.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winioctl.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/win32.h"

namespace qor::platform::windows {
namespace {

constexpr std::uint32_t kFirstAdapterBuffer = 15360;
constexpr int kAdapterCalls = 4;
// A list of adapters is a few kilobytes each; a size past this is a fault, not a machine.
constexpr std::uint32_t kLargestAdapterBuffer = 16u << 20;
constexpr std::size_t kMaxAddressBytes = 8;

constexpr std::wstring_view kAdapterClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
// Instance ids are short ("PCI\VEN_8086&DEV_100E&SUBSYS_...\3&..."); the registry allows more.
constexpr std::size_t kLongestPnpId = 4096;

constexpr std::uint32_t kVolumeDiskExtents = 0x560000;
constexpr std::uint32_t kStorageQueryProperty = 0x2D1400;
static_assert(kVolumeDiskExtents == IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS);
static_assert(kStorageQueryProperty == IOCTL_STORAGE_QUERY_PROPERTY);
constexpr std::size_t kExtentsBuffer = 256;
constexpr std::size_t kDescriptorBuffer = 1024;
// NumberOfDiskExtents, then the first DISK_EXTENT (aligned to 8) starting with its DiskNumber.
constexpr std::size_t kExtentCountOffset = offsetof(VOLUME_DISK_EXTENTS, NumberOfDiskExtents);
constexpr std::size_t kFirstDiskOffset =
    offsetof(VOLUME_DISK_EXTENTS, Extents) + offsetof(DISK_EXTENT, DiskNumber);
static_assert(kExtentCountOffset == 0 && kFirstDiskOffset == 8);
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

std::uint32_t readUint32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The records of one answer, read only where they lie inside the buffer that holds them: the
// list is a chain of pointers, and one that leads elsewhere ends it.
class AdapterWalk {
 public:
  AdapterWalk(const std::byte* begin, std::size_t size) : begin_(begin), end_(begin + size) {}

  const IP_ADAPTER_ADDRESSES* record(const void* at) const {
    const auto* p = static_cast<const std::byte*>(at);
    if (!inside(p, sizeof(IP_ADAPTER_ADDRESSES))) return nullptr;
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(IP_ADAPTER_ADDRESSES) != 0) return nullptr;
    return reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(p);
  }

  // A NUL-ended text inside the buffer, or "".
  std::string text(const char* at) const {
    const auto* p = reinterpret_cast<const std::byte*>(at);
    if (!inside(p, 1)) return {};
    const std::size_t room = static_cast<std::size_t>(end_ - p);
    const void* nul = std::memchr(p, 0, room);
    if (nul == nullptr) return {};
    return std::string(at, static_cast<const char*>(nul));
  }

 private:
  bool inside(const std::byte* p, std::size_t size) const {
    return p != nullptr && std::less_equal<>()(begin_, p) && std::less<>()(p, end_) &&
           static_cast<std::size_t>(end_ - p) >= size;
  }

  const std::byte* begin_;
  const std::byte* end_;
};

class Device {
 public:
  Device(const HardwareCalls& calls, const std::wstring& path)
      : calls_(calls), handle_(calls.openDevice(path)) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() { close(); }

  explicit operator bool() const { return handle_ != nullptr; }
  DeviceHandle get() const { return handle_; }
  void close() {
    if (handle_ != nullptr) calls_.closeDevice(std::exchange(handle_, nullptr));
  }

 private:
  const HardwareCalls& calls_;
  DeviceHandle handle_;
};

// The number of the disk that holds the first extent of `volume` ("C:"), or nothing.
std::optional<std::uint32_t> firstDiskOf(const HardwareCalls& calls, const std::wstring& volume) {
  Device device(calls, L"\\\\.\\" + volume);
  if (!device) return std::nullopt;
  std::vector<std::uint8_t> out(kExtentsBuffer, 0);
  std::uint32_t returned = 0;
  const std::uint32_t code =
      calls.deviceControl(device.get(), kVolumeDiskExtents, {}, out, &returned);
  device.close();
  // A volume over several disks does not fit and says so; the first extent is there all the same.
  if (code == ERROR_MORE_DATA) returned = static_cast<std::uint32_t>(out.size());
  if (code != ERROR_SUCCESS && code != ERROR_MORE_DATA) return std::nullopt;
  if (returned < kFirstDiskOffset + sizeof(DWORD) || returned > out.size()) return std::nullopt;
  if (readUint32(out, kExtentCountOffset) == 0) return std::nullopt;
  return readUint32(out, kFirstDiskOffset);
}

}  // namespace

std::vector<NetworkAdapter> networkAdapters(const HardwareCalls& calls) {
  // Kept in 8-byte units: the records hold 64-bit members.
  std::vector<std::uint64_t> buffer;
  std::uint32_t size = kFirstAdapterBuffer;
  std::uint32_t result = ERROR_BUFFER_OVERFLOW;
  for (int call = 0; call < kAdapterCalls && result == ERROR_BUFFER_OVERFLOW; ++call) {
    if (size == 0 || size > kLargestAdapterBuffer) return {};
    buffer.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    size = static_cast<std::uint32_t>(buffer.size() * sizeof(std::uint64_t));
    const std::uint32_t offered = size;
    result = calls.adaptersAddresses(buffer.data(), &size);
    // Past this call the answer's own claims are all there is: keep them inside what we gave.
    if (result == ERROR_SUCCESS) size = offered;
  }
  if (result != ERROR_SUCCESS) return {};

  const AdapterWalk walk(reinterpret_cast<const std::byte*>(buffer.data()), size);
  std::vector<NetworkAdapter> adapters;
  // A chain that turns back on itself would never end; no buffer holds more records than fit.
  const std::size_t most = size / sizeof(IP_ADAPTER_ADDRESSES);
  for (const IP_ADAPTER_ADDRESSES* adapter = walk.record(buffer.data());
       adapter != nullptr && adapters.size() < most; adapter = walk.record(adapter->Next)) {
    NetworkAdapter entry;
    entry.name = walk.text(adapter->AdapterName);
    const std::size_t length = std::min<std::size_t>(
        {adapter->PhysicalAddressLength, kMaxAddressBytes, sizeof adapter->PhysicalAddress});
    entry.mac.assign(adapter->PhysicalAddress, adapter->PhysicalAddress + length);
    entry.ifType = adapter->IfType;
    entry.pnp = adapterPnpId(calls, entry.name);
    adapters.push_back(std::move(entry));
  }
  return adapters;
}

std::string adapterPnpId(const HardwareCalls& calls, std::string_view adapterName) {
  // The name becomes part of a registry path: a separator in it would reach another key.
  if (adapterName.empty() || adapterName.find('\\') != std::string_view::npos) return {};
  auto name = win32::widen(adapterName);
  if (!name) return {};
  std::wstring key(kAdapterClassKey);
  key += *name;
  key += L"\\Connection";
  const auto value = calls.registryValue(key, L"PnPInstanceId");
  if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return {};
  const std::size_t units = std::min(value->data.size() / sizeof(wchar_t), kLongestPnpId);
  std::wstring text(units, L'\0');
  std::memcpy(text.data(), value->data.data(), units * sizeof(wchar_t));
  // The stored text may or may not end in its NUL.
  if (const auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  return win32::narrow(text);
}

std::wstring driveOf(std::wstring_view path) {
  if (path.size() < 2 || path[1] != L':') return {};
  const wchar_t letter = path[0];
  if (!((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z'))) return {};
  return std::wstring(path.substr(0, 2));
}

std::string systemDiskSerial(const HardwareCalls& calls) {
  const std::wstring volume = driveOf(calls.systemDirectory());
  if (volume.empty()) return {};
  const auto disk = firstDiskOf(calls, volume);
  if (!disk) return {};

  Device device(calls, L"\\\\.\\PhysicalDrive" + std::to_wstring(*disk));
  if (!device) return {};
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  std::uint8_t in[sizeof query];
  std::memcpy(in, &query, sizeof query);
  std::vector<std::uint8_t> out(kDescriptorBuffer, 0);
  std::uint32_t returned = 0;
  const std::uint32_t code =
      calls.deviceControl(device.get(), kStorageQueryProperty, in, out, &returned);
  device.close();
  if (code != ERROR_SUCCESS) return {};
  return serialFromDescriptor(
      std::span<const std::uint8_t>(out).first(std::min<std::size_t>(returned, out.size())));
}

std::string serialFromDescriptor(std::span<const std::uint8_t> descriptor) {
  constexpr std::size_t kSerialOffsetAt = 24;
  if (descriptor.size() < 28) return {};
  const std::uint32_t offset = readUint32(descriptor, kSerialOffsetAt);
  if (offset == 0 || offset >= descriptor.size()) return {};
  const auto rest = descriptor.subspan(offset);
  const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  return std::string(trimmed(std::string_view(reinterpret_cast<const char*>(rest.data()),
                                              static_cast<std::size_t>(end - rest.begin()))));
}

}  // namespace qor::platform::windows
