#include "patcher/plan.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/format.h"
#include "patcher/file_ops.h"
#include "patcher/folder_stat.h"
#include "patcher/paths.h"

namespace qor::patcher {
namespace {

// Manifest positions the first pass hands to a worker at a time: enough for a worker to keep
// using one open folder (a folder's files are neighbours in a sorted manifest), few enough that a
// worker the system holds back does not hold up the pass.
constexpr std::size_t kBlock = 256;

// What one block of the first pass found, in manifest order.
struct BlockResult {
  std::int64_t checked = 0;
  std::vector<std::size_t> toHash;  // positions to read
  std::vector<Error> unsafe;        // why positions were left out
  std::optional<Error> failure;     // ended the block (and planning) early
};

// The first pass: every file judged without reading it, by positions in blocks spread over the
// workers. Its outcome is the one of judging the files one by one in manifest order: the first
// failure in that order ends it, and only what comes before that failure counts.
class FirstPass {
 public:
  FirstPass(const Manifest& manifest, const std::string& root, const Index& index,
            std::stop_token stop, std::vector<char>& need, std::vector<std::string>& localPaths)
      : manifest_(manifest),
        paths_(root),
        index_(index.entries()),
        stop_(std::move(stop)),
        need_(need),
        localPaths_(localPaths),
        blocks_((manifest.Files.size() + kBlock - 1) / kBlock) {}

  void run() {
    const std::size_t workerCount = std::min<std::size_t>(kHashWorkers, blocks_.size());
    std::vector<std::jthread> helpers;
    for (std::size_t w = 1; w < workerCount; ++w) helpers.emplace_back([this] { work(); });
    work();
  }

  // Must be called after run(), on its thread.
  const std::vector<BlockResult>& blocks() const { return blocks_; }

 private:
  using Entries = std::map<std::string, IndexEntry>;

  // One worker's means: its open folder, its place in the index and a reused path buffer.
  struct Worker {
    FolderStat folders;
    Entries::const_iterator nextEntry;
    std::string local;
  };

  void work() {
    Worker worker{{}, index_.end(), {}};
    while (!failed_.load(std::memory_order_relaxed)) {
      // Blocks go out in order, so every block before a failed one has been taken: stopping
      // here loses nothing that comes before the first failure.
      const std::size_t block = next_.fetch_add(1, std::memory_order_relaxed);
      if (block >= blocks_.size()) return;
      judgeBlock(block, worker);
      if (blocks_[block].failure) failed_.store(true, std::memory_order_relaxed);
    }
  }

  void judgeBlock(std::size_t block, Worker& worker) {
    BlockResult& result = blocks_[block];
    const std::size_t end = std::min(manifest_.Files.size(), (block + 1) * kBlock);
    for (std::size_t i = block * kBlock; i < end; ++i) {
      if (!judge(i, worker, result)) return;
    }
  }

  // Judges position `i`; false when it ends the block with a failure.
  bool judge(std::size_t i, Worker& worker, BlockResult& result) {
    if (stop_.stop_requested()) {
      result.failure = kCanceled;
      return false;
    }
    const File& file = manifest_.Files[i];
    if (auto safe = paths_.resolve(file.Path, worker.local); !safe) {
      result.unsafe.push_back(safe.error());
      ++result.checked;
      return true;
    }
    auto stat = worker.folders.stat(worker.local);
    if (!stat) {
      if (!is(stat.error(), kNotExist)) {
        result.failure = stat.error();
        return false;
      }
      need_[i] = true;
      ++result.checked;
      return true;
    }
    if (file.Keep) {
      ++result.checked;
      return true;
    }
    const IndexEntry* entry = findEntry(file.Path, worker.nextEntry);
    if (entry && entry->Size == stat->size && entry->ModUnixNano == stat->modUnixNano) {
      need_[i] = entry->SHA256 != file.SHA256;
      ++result.checked;
      return true;
    }
    localPaths_[i] = worker.local;
    result.toHash.push_back(i);
    return true;
  }

  // The index entry of `path`. Manifest and index are both sorted by path as a rule, so the
  // entry after the last one found is tried before a search.
  const IndexEntry* findEntry(const std::string& path, Entries::const_iterator& next) const {
    if (next != index_.end() && next->first == path) return &(next++)->second;
    const auto found = index_.find(path);
    if (found == index_.end()) return nullptr;
    next = std::next(found);
    return &found->second;
  }

  const Manifest& manifest_;
  const SafePaths paths_;
  const Entries& index_;
  const std::stop_token stop_;
  std::vector<char>& need_;               // by position; each written by one worker
  std::vector<std::string>& localPaths_;  // by position; each written by one worker
  std::vector<BlockResult> blocks_;       // each written by the worker that took it
  std::atomic<std::size_t> next_ = 0;
  std::atomic<bool> failed_ = false;
};

// What the hashing workers share; every member is guarded by `mu`.
struct HashJob {
  const Manifest& manifest;
  Index& index;
  const CheckProgress& onCheck;
  std::stop_token stop;
  std::vector<std::size_t> queue;       // manifest positions to hash, in manifest order
  std::vector<std::string> localPaths;  // by manifest position
  std::vector<char> need;               // by manifest position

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
              std::vector<char>(count, false)};

  // First pass: everything that needs no reading.
  FirstPass first(manifest, root, index, stop, job.need, job.localPaths);
  first.run();
  for (const BlockResult& block : first.blocks()) {
    for (const Error& reason : block.unsafe) {
      if (warn) warn(format("patcher: skipped: %v", reason));
    }
    if (block.failure) return fail(*block.failure);
    job.checked += block.checked;
    job.queue.insert(job.queue.end(), block.toHash.begin(), block.toHash.end());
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
