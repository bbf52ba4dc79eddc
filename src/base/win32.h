// The edge between this program's UTF-8 texts and Windows: every text handed to a Win32 call is
// widened to UTF-16 here and handed to the "...W" function, never to an ANSI one or to the C
// runtime's narrow file functions (which read UTF-8 in the ANSI code page); every error code a
// Win32 call returns becomes an Error here. Only the Windows build has it (the *_win32.cc files
// and their tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qor::win32 {

// `text` as UTF-16. Fails when it is not valid UTF-8: no two texts may meet in one wide text.
[[nodiscard]] Result<std::wstring> widen(std::string_view text);

// `text` as UTF-8; an unpaired surrogate (a name no UTF-8 text reaches) becomes U+FFFD.
std::string narrow(std::wstring_view text);

// A "/"-separated path as Windows takes it: UTF-16, "\" between segments, and a path too long
// for the plain form made absolute under the "\\?\" prefix (which lifts the MAX_PATH limit).
[[nodiscard]] Result<std::wstring> widenPath(std::string_view path);

// The errno value of the same meaning as the Win32 error `code`, where one exists: a sharing
// or lock violation is EACCES (the file is in use), a full disk ENOSPC, a missing file or
// folder ENOENT, so that callers classify both systems' failures the same way. Winsock's codes
// (WSAECONNREFUSED, WSAETIMEDOUT, ...) map to the errno their name carries.
std::optional<int> errnoOf(std::uint32_t code);

// "<context>: <the system's text for code>", recognised by is() and sysErrno() as the errno
// errnoOf(code) is (kNotExist for a missing file, say).
[[nodiscard]] Error errorOf(std::string_view context, std::uint32_t code);

// errorOf with GetLastError().
[[nodiscard]] Error lastError(std::string_view context);

}  // namespace qor::win32
