#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/win32.h"
#include "common/console.h"

namespace qor::tool {
namespace {

HANDLE handleOf(Stream stream) {
  return ::GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

struct LocalFree {
  void operator()(wchar_t** p) const { ::LocalFree(p); }
};

// WriteFile and WriteConsoleW take a DWORD count: larger texts go in pieces of this size.
constexpr std::size_t kPiece = 1u << 20;

}  // namespace

Arguments::Arguments(int, char**) {
  int count = 0;
  std::unique_ptr<wchar_t*, LocalFree> wide(::CommandLineToArgvW(::GetCommandLineW(), &count));
  for (int i = 0; wide && i < count; ++i) values_.push_back(win32::narrow(wide.get()[i]));
  for (const std::string& value : values_) pointers_.push_back(value.c_str());
}

std::string pathArgument(std::string_view value) {
  std::string path(value);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

Status writeTo(Stream stream, std::string_view text) {
  const HANDLE handle = handleOf(stream);
  const char* context = stream == Stream::kOut ? "write stdout" : "write stderr";
  if (isConsole(handle)) {
    auto wide = win32::widen(text);
    // A text that is not UTF-8 goes out as its bytes rather than not at all.
    if (wide) {
      for (std::size_t done = 0; done < wide->size();) {
        const auto piece = static_cast<DWORD>(std::min(kPiece, wide->size() - done));
        DWORD written = 0;
        if (!::WriteConsoleW(handle, wide->data() + done, piece, &written, nullptr)) {
          return fail(win32::lastError(context));
        }
        done += written;
      }
      return {};
    }
  }
  for (std::size_t done = 0; done < text.size();) {
    const auto piece = static_cast<DWORD>(std::min(kPiece, text.size() - done));
    DWORD written = 0;
    if (!::WriteFile(handle, text.data() + done, piece, &written, nullptr)) {
      return fail(win32::lastError(context));
    }
    done += written;
  }
  return {};
}

bool isTerminal(Stream stream) { return isConsole(handleOf(stream)); }

std::size_t terminalWidth(Stream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(handleOf(stream), &info)) return 0;
  return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

// A pipe whose reader has gone fails the write (ERROR_NO_DATA); nothing ends the process.
void ignoreClosedReaders() {}

Result<std::string> readStandardInput(std::size_t limit) {
  const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string input;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
      // The writer of a pipe closing it is its end, not a failure.
      if (::GetLastError() == ERROR_BROKEN_PIPE) return input;
      return fail(win32::lastError("read stdin"));
    }
    if (got == 0) return input;
    if (input.size() + got > limit) return fail(format("stdin: larger than %d bytes", limit));
    input.append(buffer, got);
  }
}

}  // namespace qor::tool
