#include <windows.h>

#include "base/format.h"
#include "base/mapped_file.h"
#include "base/win32.h"

namespace qor {
namespace {

// Closes a handle on every path out of a scope.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

}  // namespace

Result<MappedFile> MappedFile::open(const std::string& path, std::size_t limit) {
  auto wide = win32::widenPath(path);
  if (!wide) return fail(errorf("open %s: %w", path, wide.error()));
  // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS, so it fails here as it should.
  const HandleCloser file{::CreateFileW(
      wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE) return fail(win32::lastError("open " + path));
  // A pipe or a device in a file's place is refused, as a FIFO is on POSIX systems.
  if (::GetFileType(file.handle) != FILE_TYPE_DISK) {
    return fail(format("%s: not a regular file", path));
  }
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(file.handle, &length)) return fail(win32::lastError("stat " + path));
  const auto size = static_cast<std::uint64_t>(length.QuadPart);
  if (size > limit) return fail(format("%s: file is larger than %d bytes", path, limit));
  // An empty file cannot be mapped, and has nothing to map.
  if (size == 0) return MappedFile(nullptr, 0);
  // The view keeps the mapping, and the mapping the file, open after both handles are closed.
  const HandleCloser mapping{
      ::CreateFileMappingW(file.handle, nullptr, PAGE_READONLY, 0, 0, nullptr)};
  if (mapping.handle == nullptr) return fail(win32::lastError("map " + path));
  const void* data = ::MapViewOfFile(mapping.handle, FILE_MAP_READ, 0, 0, 0);
  if (data == nullptr) return fail(win32::lastError("map " + path));
  return MappedFile(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

MappedFile::~MappedFile() {
  if (data_) ::UnmapViewOfFile(data_);
}

void MappedFile::release(std::size_t offset) {
  static const std::size_t page = [] {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  const std::size_t end = (offset < size_ ? offset : size_) / page * page;
  if (end <= released_) return;
  // Unlocking pages that were never locked takes them out of the working set; the call then
  // reports ERROR_NOT_LOCKED, which is expected.
  (void)::VirtualUnlock(const_cast<char*>(data_) + released_, end - released_);
  released_ = end;
}

}  // namespace qor
