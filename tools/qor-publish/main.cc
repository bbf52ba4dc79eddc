// qor-publish: the operator's side of updates. Hashes a client folder and writes the manifest
// that the patch service serves at /api/patch/manifest.
//
//   qor-publish --root DIR --version V [--keep PATH]... [--out FILE]
//
// Exit status: 0 when the manifest was written, 1 on failure (the reasons on stderr), 2 on
// bad usage.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "client_files.h"
#include "command_line.h"
#include "hash_files.h"
#include "patcher/manifest.h"

namespace qor::publish_tool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int usageError(const Error& problem) {
  std::fprintf(stderr, "qor-publish: %s\n%s", problem.message().c_str(), kUsage.data());
  return kExitUsage;
}

// Every line of the error (a joined error holds several), each behind the tool's name.
int failure(const Error& err) {
  std::string text = err.message();
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += "qor-publish: " + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  (void)writeAll(STDERR_FILENO, out);
  return kExitFailed;
}

// The manifest being written, when it lies inside the client folder: under its own name, the
// temporary name it is written through, and whatever other name reaches the same file.
LeaveOut outputFile(const std::string& root, const std::string& out) {
  LeaveOut leaveOut;
  if (out.empty()) return leaveOut;
  const std::string absoluteRoot = absolutePath(root);
  const std::string absoluteOut = absolutePath(out);
  const std::string prefix = absoluteRoot == "/" ? "/" : absoluteRoot + "/";
  if (absoluteOut.starts_with(prefix)) {
    const std::string relative = absoluteOut.substr(prefix.size());
    leaveOut.paths = {relative, relative + ".tmp"};
  }
  struct stat info {};
  if (::stat(out.c_str(), &info) == 0) leaveOut.identity = FileIdentity{info.st_dev, info.st_ino};
  return leaveOut;
}

// "files hashed / total" on stderr, redrawn at most ten times a second; only on a terminal.
class HashCounter {
 public:
  HashCounter() : enabled_(::isatty(STDERR_FILENO) == 1) {}

  void operator()(std::size_t done, std::size_t total) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (done != total && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    drawn_ = true;
    (void)writeAll(STDERR_FILENO, format("\rqor-publish: hashed %d/%d files", done, total));
  }

  void finish() {
    if (drawn_) (void)writeAll(STDERR_FILENO, "\n");
  }

 private:
  const bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_;
};

// Marks the --keep files; every one must be a listed file.
Status markKept(patcher::Manifest& manifest, const std::vector<std::string>& keep) {
  std::vector<Error> problems;
  for (const std::string& given : keep) {
    const std::string path = cleanPath(given);
    auto file = std::ranges::find(manifest.Files, path, &patcher::File::Path);
    if (file == manifest.Files.end()) {
      problems.push_back(Error(format("--keep %q: no such file in the client folder", given)));
      continue;
    }
    file->Keep = true;
  }
  if (!problems.empty()) return fail(join(std::move(problems)));
  return {};
}

Result<patcher::Manifest> buildManifest(const CommandLine& line) {
  struct stat info {};
  if (::stat(line.root.c_str(), &info) != 0) return fail(sysError(quote(line.root)));
  if (!S_ISDIR(info.st_mode)) return fail(format("%q: not a folder", line.root));

  auto files = listClientFiles(line.root, outputFile(line.root, line.out));
  if (!files) return fail(files.error());
  std::vector<std::string> locals;
  locals.reserve(files->size());
  for (const ClientFile& file : *files) locals.push_back(file.local);

  HashCounter counter;
  auto digests = hashFiles(locals, std::thread::hardware_concurrency(), std::ref(counter));
  counter.finish();
  if (!digests) return fail(digests.error());

  patcher::Manifest manifest{line.version, {}};
  manifest.Files.reserve(files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    const Digest& digest = (*digests)[i];
    manifest.Files.push_back({(*files)[i].path, digest.size, digest.sha256, false});
  }
  if (auto kept = markKept(manifest, line.keep); !kept) return fail(kept.error());
  return manifest;
}

Status writeManifest(const std::string& out, const std::string& text) {
  if (out.empty()) {
    if (const int err = writeAll(STDOUT_FILENO, text); err != 0) {
      return fail(Error::fromErrno("write stdout", err));
    }
    return {};
  }
  // World-readable, so that a web server's workers may serve it.
  return writeFileAtomic(out, text, 0644);
}

int run(int argc, char** argv) {
  auto line = parseCommandLine(argc, argv);
  if (!line) return usageError(line.error());
  if (line->help) {
    std::fputs(kUsage.data(), stdout);
    return kExitOk;
  }
  auto manifest = buildManifest(*line);
  if (!manifest) return failure(manifest.error());
  if (auto written = writeManifest(line->out, patcher::encodeManifest(*manifest) + "\n");
      !written) {
    return failure(written.error());
  }
  return kExitOk;
}

}  // namespace
}  // namespace qor::publish_tool

int main(int argc, char** argv) { return qor::publish_tool::run(argc, argv); }
