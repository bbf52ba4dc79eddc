// A file held open the way a running game holds its files on Windows: shared for reading only,
// so that nothing can replace, rename or remove it while it is held. Linux has no such hold (a
// rename always replaces); there holdExclusively answers nothing.
#pragma once

#include <memory>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#endif

namespace qor::testing {

#ifdef _WIN32
struct HandleCloser {
  void operator()(void* handle) const { ::CloseHandle(handle); }
};
using Hold = std::unique_ptr<void, HandleCloser>;

inline Hold holdExclusively(const std::string& utf8) {
  const std::filesystem::path path(std::u8string(utf8.begin(), utf8.end()));
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  return Hold(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}
#else
using Hold = std::unique_ptr<void, void (*)(void*)>;

inline Hold holdExclusively(const std::string&) {
  return Hold(nullptr, [](void*) {});
}
#endif

}  // namespace qor::testing
