#include "patcher/plan.h"

#include <cerrno>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "patcher/file_ops.h"
#include "patcher/paths.h"

namespace qor::patcher {
namespace {

// What the hashing workers share; every member is guarded by `mu`.
struct HashJob {
  const Manifest& manifest;
  Index& index;
  const CheckProgress& onCheck;
  std::stop_token stop;
  std::vector<std::size_t> queue;       // manifest positions to hash, in manifest order
  std::vector<std::string> localPaths;  // by manifest position
  std::vector<bool> need;               // by manifest position

  std::mutex mu;
  std::size_t next = 0;  // next queue slot to hand out
  std::int64_t checked = 0;
  std::optional<Error> firstError;

  // The next position to hash, or nothing once the queue is empty or a failure was recorded.
  std::optional<std::size_t> take() {
    std::lock_guard lock(mu);
    if (stop.stop_requested() && !firstError) firstError = kCanceled;
    if (firstError || next == queue.size()) return std::nullopt;
    return queue[next++];
  }

  void hashOne(std::size_t position) {
    const File& file = manifest.Files[position];
    const std::string& path = localPaths[position];
    auto stat = statFile(path);
    Result<std::string> digest = stat ? hashFile(path) : fail(stat.error());

    std::lock_guard lock(mu);
    if (stat && digest) {
      index.set(file.Path, IndexEntry{stat->size, stat->modUnixNano, *digest});
      need[position] = *digest != file.SHA256;
    } else if (!firstError) {
      firstError = stat ? digest.error() : stat.error();
    }
    ++checked;
    if (onCheck) onCheck(checked, static_cast<std::int64_t>(manifest.Files.size()));
  }

  void work() {
    while (auto position = take()) hashOne(*position);
  }
};

}  // namespace

void warnToStderr(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::cerr << stamp << line << '\n';
}

Result<Plan> plan(const Manifest& manifest, const std::string& root, Index& index,
                  const CheckProgress& onCheck, const Warn& warn, std::stop_token stop) {
  const std::size_t count = manifest.Files.size();
  HashJob job{manifest,
              index,
              onCheck,
              stop,
              {},
              std::vector<std::string>(count),
              std::vector<bool>(count, false)};

  // First pass: everything that needs no reading, on this thread.
  for (std::size_t i = 0; i < count; ++i) {
    if (stop.stop_requested()) return fail(kCanceled);
    const File& file = manifest.Files[i];
    auto local = SafePath(root, file.Path);
    if (!local) {
      if (warn) warn(format("patcher: skipped: %v", local.error()));
      ++job.checked;
      continue;
    }
    auto stat = statFile(*local);
    if (!stat) {
      if (!is(stat.error(), kNotExist)) return fail(stat.error());
      job.need[i] = true;
      ++job.checked;
      continue;
    }
    if (file.Keep) {
      ++job.checked;
      continue;
    }
    const IndexEntry* entry = index.find(file.Path);
    if (entry && entry->Size == stat->size && entry->ModUnixNano == stat->modUnixNano) {
      job.need[i] = entry->SHA256 != file.SHA256;
      ++job.checked;
      continue;
    }
    job.localPaths[i] = std::move(*local);
    job.queue.push_back(i);
  }
  if (onCheck) onCheck(job.checked, static_cast<std::int64_t>(count));

  if (!job.queue.empty()) {
    std::vector<std::jthread> workers;
    const std::size_t workerCount = std::min<std::size_t>(kHashWorkers, job.queue.size());
    for (std::size_t w = 0; w < workerCount; ++w) workers.emplace_back([&job] { job.work(); });
  }
  if (job.firstError) return fail(*job.firstError);

  Plan result;
  for (std::size_t i = 0; i < count; ++i) {
    if (!job.need[i]) continue;
    result.files.push_back(manifest.Files[i]);
    result.totalBytes += manifest.Files[i].Size;
  }
  return result;
}

}  // namespace qor::patcher
