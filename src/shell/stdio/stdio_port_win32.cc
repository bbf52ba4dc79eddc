#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/win32.h"
#include "shell/stdio/stdio_port.h"

namespace qor::shell {
namespace {

// How long cancelRead() keeps knocking on a read that has not begun yet when it is called.
constexpr int kCancelTries = 50;
constexpr DWORD kCancelPauseMs = 10;

// A single ReadFile or WriteFile moves at most this much, far below a DWORD's range.
constexpr std::size_t kPiece = 1 << 20;

class Win32Port final : public StdioPort {
 public:
  // The handles stay the process's: this port does not close them.
  Win32Port(HANDLE in, HANDLE out) : in_(in), out_(out) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    reading_.store(true);
    if (cancelled_.load()) {
      reading_.store(false);
      return 0;
    }
    DWORD got = 0;
    const BOOL ok = ::ReadFile(in_, buffer.data(),
                               static_cast<DWORD>(std::min(buffer.size(), kPiece)), &got, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    reading_.store(false);
    if (cancelled_.load()) return 0;
    if (ok) return static_cast<std::size_t>(got);
    // The writer closed its end: the end of input.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    return fail(win32::errorOf("read standard input", error));
  }

  void cancelRead() override {
    cancelled_.store(true);
    // A read that began before the flag was seen is cancelled; one about to begin is knocked
    // on again until it has begun (and is cancelled) or has seen the flag.
    for (int i = 0; i < kCancelTries && reading_.load(); ++i) {
      ::CancelIoEx(in_, nullptr);
      ::Sleep(kCancelPauseMs);
    }
  }

  Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD put = 0;
      if (!::WriteFile(out_, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), kPiece)), &put,
                       nullptr)) {
        return fail(win32::lastError("write standard output"));
      }
      bytes.remove_prefix(put);
    }
    return {};
  }

 private:
  const HANDLE in_;
  const HANDLE out_;
  std::atomic<bool> cancelled_ = false;
  std::atomic<bool> reading_ = false;
};

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

}  // namespace

Result<std::shared_ptr<StdioPort>> openStandardPort() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (!usable(in) || !usable(out)) {
    return fail("the launcher has no standard input or output: start it with both redirected");
  }
  return std::make_shared<Win32Port>(in, out);
}

}  // namespace qor::shell
