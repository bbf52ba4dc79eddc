#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/file_io.h"
#include "base/format.h"
#include "base/win32.h"

namespace qor {
namespace {

// ReadFile and WriteFile take at most a DWORD of bytes a call.
constexpr std::size_t kMostAtOnce = 1u << 30;

Error failed(const char* operation, const std::string& path, DWORD code) {
  return win32::errorOf(std::string(operation) + " " + path, code);
}

// `path` widened for `operation`, or the error that names both.
Result<std::wstring> widePath(const char* operation, const std::string& path) {
  auto wide = win32::widenPath(path);
  if (!wide) return fail(errorf("%s %s: %w", operation, path, wide.error()));
  return wide;
}

// FILETIME counts 100 ns steps from 1601; the index counts nanoseconds from 1970.
constexpr std::int64_t kFileTimeTo1970 = 116'444'736'000'000'000;

FileInfo infoOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileInfo out;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    out.type = FileType::kLink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    out.type = FileType::kFolder;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
    out.type = FileType::kOther;
  } else {
    out.type = FileType::kRegular;
  }
  out.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                       info.nFileSizeLow);
  const auto written = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  out.modUnixNano = (written - kFileTimeTo1970) * 100;
  out.links = info.nNumberOfLinks;
  out.volume = info.dwVolumeSerialNumber;
  out.id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return out;
}

Result<FileInfo> infoOfHandle(HANDLE handle, const std::string& path) {
  // Only a disk file has the information below; a pipe or a console is "other".
  if (::GetFileType(handle) != FILE_TYPE_DISK) return FileInfo{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    return fail(failed("stat", path, ::GetLastError()));
  }
  return infoOf(info);
}

// Whether the volume of the open file keeps named streams ("<file>:<name>", NTFS). Elsewhere
// (FAT, exFAT, or Wine's view of a Unix folder) such a name would be refused or, worse, made a
// file of its own beside the file.
bool keepsStreams(HANDLE handle) {
  DWORD flags = 0;
  return ::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr,
                                         0) &&
         (flags & FILE_NAMED_STREAMS) != 0;
}

OVERLAPPED at(std::int64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  overlapped.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return overlapped;
}

}  // namespace

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { reset(); }

void File::reset() {
  if (valid()) ::CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

bool File::valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

Result<File> File::open(const std::string& path, OpenMode mode, mode_t) {
  DWORD access = 0;
  DWORD disposition = 0;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  switch (mode) {
    case OpenMode::kRead:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case OpenMode::kReadNoWait:
      // No open of a file waits on Windows. A folder opens too (backup semantics), so that
      // info() judges it as POSIX's fstat does, rather than the open failing as denied.
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      flags |= FILE_FLAG_BACKUP_SEMANTICS;
      break;
    case OpenMode::kFlush:  // FlushFileBuffers needs write access
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_EXISTING;
      break;
    case OpenMode::kOwnRead:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case OpenMode::kOwnReadWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case OpenMode::kOwnCreateNew:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = CREATE_NEW;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case OpenMode::kReadWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::kCreateNew:
      access = GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
  }
  auto wide = widePath("open", path);
  if (!wide) return fail(wide.error());
  // Shared for everything, deleting and renaming included, as a POSIX file is: the engine
  // renames files that its readers still hold. No security attributes: children inherit nothing.
  HANDLE handle =
      ::CreateFileW(wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(failed("open", path, ::GetLastError()));
  return File(handle, path);
}

Result<std::size_t> File::read(void* buffer, std::size_t size) {
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min(size, kMostAtOnce));
  if (!::ReadFile(handle_, buffer, want, &got, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    return fail(failed("read", path_, code));
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> File::readAt(void* buffer, std::size_t size, std::int64_t offset) {
  DWORD got = 0;
  OVERLAPPED overlapped = at(offset);
  const auto want = static_cast<DWORD>(std::min(size, kMostAtOnce));
  if (!::ReadFile(handle_, buffer, want, &got, &overlapped)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    return fail(failed("read", path_, code));
  }
  return static_cast<std::size_t>(got);
}

Status File::seek(std::int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!::SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) {
    return fail(failed("seek", path_, ::GetLastError()));
  }
  return {};
}

Status File::write(std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    const auto want = static_cast<DWORD>(std::min(data.size(), kMostAtOnce));
    if (!::WriteFile(handle_, data.data(), want, &written, nullptr)) {
      return fail(failed("write", path_, ::GetLastError()));
    }
    data.remove_prefix(written);
  }
  return {};
}

Status File::flush() {
  if (!::FlushFileBuffers(handle_)) return fail(failed("sync", path_, ::GetLastError()));
  return {};
}

Status File::truncate(std::int64_t length) {
  // Unlike moving the file pointer and SetEndOfFile, this leaves the position where it was.
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = length;
  if (!::SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end)) {
    return fail(failed("truncate", path_, ::GetLastError()));
  }
  return {};
}

Result<std::int64_t> File::size() {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_, &size)) return fail(failed("stat", path_, ::GetLastError()));
  return static_cast<std::int64_t>(size.QuadPart);
}

Status File::setPermissions(mode_t) { return {}; }

// Windows reads ahead on its own for a file read from start to end.
void File::adviseSequential() {}

Result<FileInfo> File::info() { return infoOfHandle(handle_, path_); }

// Windows has no flush of a whole volume that an unprivileged program may call: the file's own.
Status File::flushFileSystem() { return flush(); }

std::string File::readRecord(const std::string& name, std::size_t limit) {
  if (!keepsStreams(handle_)) return {};
  std::string streamPath = path_;
  streamPath += ':';
  streamPath += name;
  auto stream = File::open(streamPath, OpenMode::kRead);
  if (!stream) return {};
  std::string record(limit + 1, '\0');
  std::size_t have = 0;
  while (have < record.size()) {
    auto got = stream->read(record.data() + have, record.size() - have);
    if (!got || *got == 0) break;
    have += *got;
  }
  if (have == 0 || have > limit) return {};
  record.resize(have);
  return record;
}

bool File::writeRecord(const std::string& name, std::string_view value) {
  if (!keepsStreams(handle_)) return false;
  std::string streamPath = path_;
  streamPath += ':';
  streamPath += name;
  auto wide = win32::widenPath(streamPath);
  if (!wide) return false;
  HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  File stream(handle, streamPath);
  return stream.write(value) && stream.close();
}

Result<bool> File::tryLock() {
  // A Windows lock is mandatory: other opens can neither read nor write the locked bytes. The
  // range lies far past any content, so that only other locks meet it.
  OVERLAPPED overlapped = at(INT64_MAX - 1);
  if (::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &overlapped)) {
    return true;
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return fail(failed("lock", path_, code));
}

Status File::close() {
  HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
  if (!::CloseHandle(handle)) return fail(failed("close", path_, ::GetLastError()));
  return {};
}

bool nameFits(std::string_view name, std::size_t extra) {
  auto wide = win32::widen(name);
  return wide && wide->size() + extra <= 255;
}

// Through the "\\?\" prefix (see win32::widenPath), less the prefix and a drive.
bool pathFits(std::string_view path, std::size_t extra) {
  auto wide = win32::widen(path);
  return wide && wide->size() + extra < 32'000;
}

Result<FileInfo> statPath(const std::string& path, bool followLinks) {
  auto wide = widePath("stat", path);
  if (!wide) return fail(wide.error());
  // No access asked beyond the attributes: a file another program holds open is still seen.
  // Backup semantics open folders too.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE handle = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(failed("stat", path, ::GetLastError()));
  auto info = infoOfHandle(handle, path);
  ::CloseHandle(handle);
  return info;
}

Status replaceFile(const std::string& from, const std::string& to) {
  const std::string names = from + " " + to;
  auto wideFrom = win32::widenPath(from);
  if (!wideFrom) return fail(errorf("rename %s: %w", names, wideFrom.error()));
  auto wideTo = win32::widenPath(to);
  if (!wideTo) return fail(errorf("rename %s: %w", names, wideTo.error()));
  // Write-through: the rename is on disk when the call returns, as a flushed folder is.
  if (!::MoveFileExW(wideFrom->c_str(), wideTo->c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(failed("rename", names, ::GetLastError()));
  }
  return {};
}

Status linkFile(const std::string& from, const std::string& to) {
  const std::string names = from + " " + to;
  auto wideFrom = win32::widenPath(from);
  if (!wideFrom) return fail(errorf("link %s: %w", names, wideFrom.error()));
  auto wideTo = win32::widenPath(to);
  if (!wideTo) return fail(errorf("link %s: %w", names, wideTo.error()));
  if (!::CreateHardLinkW(wideTo->c_str(), wideFrom->c_str(), nullptr)) {
    return fail(failed("link", names, ::GetLastError()));
  }
  return {};
}

Status removeFile(const std::string& path) {
  auto wide = widePath("remove", path);
  if (!wide) return fail(wide.error());
  if (!::DeleteFileW(wide->c_str())) return fail(failed("remove", path, ::GetLastError()));
  return {};
}

Status setModificationTime(const std::string& path, std::int64_t unixSeconds) {
  auto wide = widePath("set the modification time of", path);
  if (!wide) return fail(wide.error());
  HANDLE handle = ::CreateFileW(wide->c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail(failed("set the modification time of", path, ::GetLastError()));
  }
  // FILETIME counts 100-nanosecond steps from 1601.
  constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
  const auto ticks =
      static_cast<std::uint64_t>((unixSeconds + kSecondsFrom1601To1970) * 10'000'000);
  const FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool set = ::SetFileTime(handle, nullptr, nullptr, &written);
  const DWORD code = ::GetLastError();
  ::CloseHandle(handle);
  if (!set) return fail(failed("set the modification time of", path, code));
  return {};
}

Status removeEmptyFolder(const std::string& path) {
  auto wide = widePath("remove folder", path);
  if (!wide) return fail(wide.error());
  if (!::RemoveDirectoryW(wide->c_str())) {
    return fail(failed("remove folder", path, ::GetLastError()));
  }
  return {};
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  std::string pattern = path;
  pattern += "/*";
  auto wide = widePath("open folder", pattern);
  if (!wide) return fail(wide.error());
  WIN32_FIND_DATAW found{};
  HANDLE search =
      ::FindFirstFileExW(wide->c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return fail(failed("open folder", path, ::GetLastError()));
  std::vector<std::string> names;
  for (;;) {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(win32::narrow(name));
    if (!::FindNextFileW(search, &found)) break;
  }
  const DWORD code = ::GetLastError();
  ::FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return fail(failed("read folder", path, code));
  return names;
}

Status removeTree(const std::string& path) {
  auto wide = widePath("remove folder", path);
  if (!wide) return fail(wide.error());
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(*wide), ec);
  if (!ec) return {};
  if (ec.category() == std::system_category()) {
    return fail(failed("remove folder", path, static_cast<DWORD>(ec.value())));
  }
  return fail(Error::fromErrno("remove folder " + path, ec.value()));
}

// MoveFileExW's write-through already made the folder's entry durable.
void flushFolder(const std::string&) {}

}  // namespace qor
