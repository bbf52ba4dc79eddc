// A fresh folder under $TMPDIR (the system's temporary folder without it) for one test, removed
// with everything in it afterwards. Paths are UTF-8 and "/"-separated on every system.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qor::testing {

// The path a UTF-8 text names, on every system (a plain std::string is read in the ANSI code
// page on Windows).
inline std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// A path as UTF-8, "/"-separated.
inline std::string utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

class TempDir {
 public:
  TempDir() {
    namespace fs = std::filesystem;
    const char* base = std::getenv("TMPDIR");
    const fs::path root = base && *base ? fsPath(base) : fs::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Six letters or digits, as mkdtemp gives: some tests put sockets here, whose paths are
      // short.
      static constexpr char kLetters[] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      std::string name = "qor-test-";
      for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
      const fs::path candidate = root / name;
      std::error_code error;
      // Only a folder this call made is taken: one that exists belongs to someone else.
      if (fs::create_directory(candidate, error)) {
        fs::permissions(candidate, fs::perms::owner_all, error);
        path_ = utf8Path(candidate);
        return;
      }
      if (error) break;
    }
    throw std::runtime_error("cannot make a temporary folder under " + utf8Path(root));
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(fsPath(path_), ignored);
  }

  const std::string& path() const { return path_; }
  // Appended piece by piece: GCC 12 reports a false overflow on `path_ + "/" + name` once inlined.
  std::string file(const std::string& name) const {
    std::string full = path_;
    full += '/';
    full += name;
    return full;
  }

 private:
  std::string path_;
};

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qor::testing
