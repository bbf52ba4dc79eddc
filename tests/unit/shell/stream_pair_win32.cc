/*
 * Makes two anonymous pipes and names their port-side ends as the process's standard handles just
 * while the standard port is opened. SetStdHandle only changes which handle GetStdHandle returns,
 * so saving and restoring copies plain values and needs no duplicate, and the pair goes on owning
 * all four ends. The test talks to the port through the other two, with feed() and drain().
 */
#include <windows.h>

#include <stdexcept>

#include "base/unique_handle.h"
#include "stream_pair.h"

namespace qor::shell {

struct StreamPair::Ends {
  win32::UniqueHandle inRead, inWrite, outRead, outWrite;
};

namespace {

void makePipe(win32::UniqueHandle& read, win32::UniqueHandle& write) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  // Null security attributes make handles that child processes do not inherit, and size 0 asks for
  // the default buffer.
  if (!::CreatePipe(&r, &w, nullptr, 0)) throw std::runtime_error("CreatePipe failed");
  read = win32::UniqueHandle(r);
  write = win32::UniqueHandle(w);
}

}  // namespace

StreamPair::StreamPair() : ends_(std::make_unique<Ends>()) {
  makePipe(ends_->inRead, ends_->inWrite);
  makePipe(ends_->outRead, ends_->outWrite);
}

// The port reads and writes the handles themselves: they are closed only after it has gone.
StreamPair::~StreamPair() = default;

Result<std::shared_ptr<StdioPort>> StreamPair::openPort() {
  const HANDLE savedIn = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE savedOut = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_INPUT_HANDLE, ends_->inRead.get());
  ::SetStdHandle(STD_OUTPUT_HANDLE, ends_->outWrite.get());
  auto port = openStandardPort();
  ::SetStdHandle(STD_INPUT_HANDLE, savedIn);
  ::SetStdHandle(STD_OUTPUT_HANDLE, savedOut);
  return port;
}

bool StreamPair::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    if (!::WriteFile(ends_->inWrite.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                     nullptr)) {
      return false;
    }
    bytes.remove_prefix(put);
  }
  return true;
}

void StreamPair::endInput() { ends_->inWrite.reset(); }

std::string StreamPair::drain(std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    DWORD n = 0;
    // Once the writing end is closed and the pipe is empty, ReadFile fails; that ends the loop
    // just as a zero-byte read does.
    if (!::ReadFile(ends_->outRead.get(), out.data() + got, static_cast<DWORD>(size - got), &n,
                    nullptr) ||
        n == 0) {
      break;
    }
    got += n;
  }
  out.resize(got);
  return out;
}

void StreamPair::closeOutputReader() { ends_->outRead.reset(); }

}  // namespace qor::shell
