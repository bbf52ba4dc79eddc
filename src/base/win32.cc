/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into Errors. Each conversion
 * asks the system twice, first for the size and then for the content. widenPath builds on widen,
 * while errorOf joins the system's message, brought back through narrow, with the errno that
 * errnoOf finds. The one piece of outside state is the calling thread's last-error value, which
 * has to be read before another Win32 call replaces it.
 */
#include "base/win32.h"

// winsock2.h includes windows.h after Winsock 2's own declarations; windows.h first would bring
// in the first Winsock's, which clash with them.
#include <winsock2.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

namespace qor::win32 {
namespace {

// The longest path the plain form takes everywhere (CreateDirectoryW stops 12 short of MAX_PATH).
constexpr std::size_t kPlainPathLimit = MAX_PATH - 12;

}  // namespace

Result<std::wstring> widen(std::string_view text) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text is answered before the
  // call.
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX) return fail("text too long for Windows");
  const int length = static_cast<int>(text.size());
  // With no output buffer the call only returns the length needed. The input length is explicit,
  // so no terminating null is counted, and MB_ERR_INVALID_CHARS makes a malformed sequence fail
  // instead of being replaced.
  const int wide =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (wide <= 0) return fail(errorOf("invalid UTF-8 text", ::GetLastError()));
  std::wstring out(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), wide);
  return out;
}

// Has no way to report failure: text beyond an int's range, or a conversion the system refuses,
// comes back empty just as empty input does.
std::string narrow(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return std::string();
  const int length = static_cast<int>(text.size());
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), bytes, nullptr, nullptr);
  return out;
}

Result<std::wstring> widenPath(std::string_view path) {
  auto wide = widen(path);
  if (!wide) return wide;
  for (wchar_t& c : *wide) {
    // Done before the prefix test and before any prefix is added, because Windows does not turn
    // "/" into "\" in a prefixed path.
    if (c == L'/') c = L'\\';
  }
  // The limit is 260 - 12 = 248: a path of 247 units stays in the plain form and one of 248 goes
  // on to be prefixed. A path that already has the prefix is left alone, so it is not added twice.
  if (wide->size() < kPlainPathLimit || wide->starts_with(L"\\\\?\\")) return wide;
  // The prefixed form is taken literally: it must be absolute, without "." or "..".
  const DWORD needed = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (needed == 0) return fail(lastError("path " + std::string(path)));
  // The size query counts the terminating null, while a successful second call does not: for a
  // full path of 300 units `needed` is 301 and `got` is 300. A `got` that is not smaller means the
  // path no longer fits, as when the current directory changed between the calls.
  std::wstring full(needed, L'\0');
  const DWORD got = ::GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return fail(lastError("path " + std::string(path)));
  full.resize(got);
  // A network path needs its own prefix in place of its two leading backslashes: \\server\share\x
  // becomes \\?\UNC\server\share\x, while C:\dir\x becomes \\?\C:\dir\x.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Several codes share one errno, so the result cannot be turned back into the Win32 code; errorOf
// keeps the system's text for that detail.
std::optional<int> errnoOf(std::uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_TIMEOUT:
    // The result of a wait function that ran out of time, which is a different number from
    // ERROR_TIMEOUT.
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    case ERROR_OPERATION_ABORTED:
    case ERROR_CANCELLED:
      return ECANCELED;
    // Winsock's codes, which its calls return instead of errno values.
    case WSAEINTR:
      return EINTR;
    case WSAEBADF:
    case WSAENOTSOCK:
      return EBADF;
    case WSAEACCES:
      return EACCES;
    case WSAEFAULT:
      return EFAULT;
    case WSAEINVAL:
      return EINVAL;
    case WSAEMFILE:
      return EMFILE;
    case WSAEWOULDBLOCK:
      // In Microsoft's C runtime EWOULDBLOCK and EAGAIN are different numbers, so a caller testing
      // for EAGAIN alone does not match this.
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEALREADY:
      return EALREADY;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAEOPNOTSUPP:
      return EOPNOTSUPP;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAENETRESET:
      return ENETRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEISCONN:
      return EISCONN;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:  // sending after this side has shut down: EPIPE on POSIX systems
      return EPIPE;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAENAMETOOLONG:
      return ENAMETOOLONG;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAECANCELLED:
      return ECANCELED;
    // An unlisted code gets no errno rather than a general one; errorOf then returns an Error
    // without a cause.
    default:
      return std::nullopt;
  }
}

Error errorOf(std::string_view context, std::uint32_t code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
  // argument, hence the cast of a pointer to a pointer. IGNORE_INSERTS leaves placeholders such as
  // %1 as they are, since no arguments are passed for them.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text),
      0, nullptr);
  std::string message;
  // narrow copies the text, so the system's buffer can be freed straight afterwards.
  if (length > 0 && text != nullptr) message = narrow(std::wstring_view(text, length));
  if (text != nullptr) ::LocalFree(text);
  // The system's texts end in a full stop and a line break.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  // Covers a code the system has no text for, and a text that was nothing but the trimmed
  // characters.
  if (message.empty()) message = "Windows error " + std::to_string(code);
  std::string full(context);
  if (!full.empty()) full += ": ";
  full += message;
  // The errno of the same meaning rides along as the cause, so that is() and sysErrno() see
  // what they see for the same failure on a POSIX system.
  std::vector<Error> causes;
  if (const auto errnum = errnoOf(code)) causes.push_back(Error::fromErrno(context, *errnum));
  return Error(std::move(full), std::move(causes));
}

// The code is fetched before errorOf runs, whose own system calls could replace it. A caller
// should likewise make no other Win32 call between the failure and this one.
Error lastError(std::string_view context) { return errorOf(context, ::GetLastError()); }

}  // namespace qor::win32
