// What the fuzz targets share: a check that ends the run as a finding, a scratch folder for the
// readers that take a path, and a way to cut an input into parts.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace qor::fuzz {

// A text with every byte outside printable ASCII as \xNN, for the finding's message.
inline std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      out += escape;
    }
  }
  return out;
}

// Ends the run when `holds` is false: libFuzzer reports the abort and keeps the input.
inline void check(bool holds, const char* what, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "\nfinding: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", printable(detail).c_str());
  std::abort();
}

// A folder of its own for this process, removed at exit: inside $TMPDIR when set (scripts/fuzz
// sets it, and removes what a crashed run leaves), else in memory where the system has /dev/shm.
// The readers under test take a path, so each input goes through a file.
class Scratch {
 public:
  static Scratch& instance() {
    static Scratch scratch;
    return scratch;
  }

  // Writes `content` to the file `name` of the folder and returns its path.
  std::string write(const std::string& name, std::string_view content) {
    const std::string path = folder_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "the scratch file cannot be created", path);
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      check(n > 0, "the scratch file cannot be written", path);
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path;
  }

  const std::string& folder() const { return folder_; }

 private:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) base = "/tmp";
    std::string pattern = base + "/qor-fuzz-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "no scratch folder", pattern);
    folder_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string folder_;
};

// Cuts an input into parts from the front: single bytes, then texts whose length a byte gives.
class Parts {
 public:
  Parts(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte, or 0 when none is left.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }

  // A text of as many bytes as the next byte says (fewer when the input ends first).
  std::string_view counted() {
    const std::size_t length = std::min<std::size_t>(byte(), rest_.size());
    const std::string_view text = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return text;
  }

  // Everything left.
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace qor::fuzz
