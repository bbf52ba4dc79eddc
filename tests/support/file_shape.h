// Files shaped the way some tests need them, on every system: a huge file that takes no room, and a
// modification time kept to the system's full precision. The C++ library does neither on Windows:
// its resize_file refuses a length beyond the free disk space, and its file times hold whole
// seconds, which the index would see as a changed file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qor::testing {

#ifdef _WIN32
namespace file_shape_detail {

inline std::filesystem::path widePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

struct Handle {
  HANDLE handle;
  Handle(const std::string& path, DWORD access, DWORD disposition)
      : handle(::CreateFileW(widePath(path).c_str(), access,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {
    if (handle == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("cannot open " + path + ": Windows error " +
                               std::to_string(::GetLastError()));
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { ::CloseHandle(handle); }
};

}  // namespace file_shape_detail

// Creates (or replaces) `path` as a file of `length` zero bytes that holds no disk blocks.
inline void makeSparseFile(const std::string& path, std::int64_t length) {
  file_shape_detail::Handle file(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  DWORD returned = 0;
  if (!::DeviceIoControl(file.handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned,
                         nullptr)) {
    throw std::runtime_error("cannot make " + path + " sparse: Windows error " +
                             std::to_string(::GetLastError()));
  }
  LARGE_INTEGER end;
  end.QuadPart = length;
  if (!::SetFilePointerEx(file.handle, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.handle)) {
    throw std::runtime_error("cannot extend " + path + ": Windows error " +
                             std::to_string(::GetLastError()));
  }
}

// A file's modification time as the system keeps it (100-nanosecond steps since 1601).
struct ModificationTime {
  FILETIME written;
};

inline ModificationTime modificationTime(const std::string& path) {
  file_shape_detail::Handle file(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  ModificationTime out{};
  if (!::GetFileTime(file.handle, nullptr, nullptr, &out.written)) {
    throw std::runtime_error("cannot read the time of " + path);
  }
  return out;
}

inline void setModificationTime(const std::string& path, const ModificationTime& time) {
  file_shape_detail::Handle file(path, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING);
  if (!::SetFileTime(file.handle, nullptr, nullptr, &time.written)) {
    throw std::runtime_error("cannot set the time of " + path);
  }
}
#else
// Creates (or replaces) `path` as a file of `length` zero bytes that holds no disk blocks.
inline void makeSparseFile(const std::string& path, std::int64_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const bool extended = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
  ::close(fd);
  if (!extended) throw std::runtime_error("cannot extend " + path);
}

// A file's modification time as the system keeps it (to the nanosecond).
struct ModificationTime {
  timespec written;
};

inline ModificationTime modificationTime(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot read the time of " + path);
  return ModificationTime{info.st_mtim};
}

inline void setModificationTime(const std::string& path, const ModificationTime& time) {
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, time.written};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the time of " + path);
  }
}
#endif

}  // namespace qor::testing
