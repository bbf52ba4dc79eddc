// The Win32 calls behind the hardware identity, and the identity of this machine.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <string>
#include <utility>

#include "platform/windows/hardware_windows.h"

namespace qor::platform {
namespace windows {
namespace {

// A registry string is a few hundred bytes; a value this large is not the one we want.
constexpr DWORD kLargestRegistryValue = 64 * 1024;

// Asks for the value's size first, then reads its bytes into a buffer of that size. The bytes come
// back raw: a string may lack its closing NUL, which adapterPnpId allows for.
std::optional<RegistryValue> readRegistryValue(const std::wstring& subKey,
                                               const std::wstring& name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Made only once the open has succeeded, so every return below closes the key exactly once.
  std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&::RegCloseKey)> owned(key, &::RegCloseKey);
  RegistryValue value;
  DWORD type = 0;
  DWORD size = 0;
  // With no data buffer the call reports only type and size, so the limit is checked before
  // anything is allocated.
  if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      size > kLargestRegistryValue) {
    return std::nullopt;
  }
  value.data.resize(size);
  // The value may grow between the two calls; then it is read as unreadable.
  if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, value.data.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The second call sets size to the bytes it wrote: a value that shrank from 80 to 60 bytes in
  // between loses its 20 unused zeros here.
  value.data.resize(std::min<std::size_t>(size, value.data.size()));
  value.type = type;
  return value;
}

std::wstring systemFolder() {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
  // On success the length leaves out the NUL, so 260 still fits the 261 units; a larger result is
  // the size needed, with no path to use.
  if (length == 0 || length > MAX_PATH) return {};
  return std::wstring(folder, length);
}

DeviceHandle openDeviceFile(const std::wstring& path) {
  HANDLE handle = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  // Device tests for null, so CreateFileW's own failure value must not get through.
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

std::uint32_t controlDevice(DeviceHandle device, std::uint32_t code,
                            std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                            std::uint32_t* returned) {
  DWORD got = 0;
  // The handle was opened without FILE_FLAG_OVERLAPPED, so the call may go without an OVERLAPPED
  // and finishes before it returns.
  const BOOL ok = ::DeviceIoControl(device, code, const_cast<std::uint8_t*>(in.data()),
                                    static_cast<DWORD>(in.size()), out.data(),
                                    static_cast<DWORD>(out.size()), &got, nullptr);
  *returned = got;
  // The code is passed on unchanged because firstDiskOf still uses the output on ERROR_MORE_DATA.
  return ok ? ERROR_SUCCESS : ::GetLastError();
}

}  // namespace

const HardwareCalls& systemCalls() {
  static const HardwareCalls calls{
      .adaptersAddresses =
          [](void* buffer, std::uint32_t* size) {
            // ULONG and uint32_t are distinct types, so the size goes through a copy; written
            // back, it tells networkAdapters how large the next buffer must be.
            ULONG length = *size;
            const ULONG result = ::GetAdaptersAddresses(
                AF_UNSPEC, 0, nullptr, static_cast<IP_ADAPTER_ADDRESSES*>(buffer), &length);
            *size = length;
            return static_cast<std::uint32_t>(result);
          },
      .registryValue = readRegistryValue,
      .systemDirectory = systemFolder,
      .openDevice = openDeviceFile,
      .closeDevice = [](DeviceHandle device) { ::CloseHandle(device); },
      .deviceControl = controlDevice,
  };
  return calls;
}

}  // namespace windows

std::vector<NetworkAdapter> networkAdapters() {
  return windows::networkAdapters(windows::systemCalls());
}

std::string systemDiskSerial() { return windows::systemDiskSerial(windows::systemCalls()); }

}  // namespace qor::platform
