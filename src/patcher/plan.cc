#include "patcher/plan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/file_io.h"
#include "base/format.h"
#include "base/time.h"
#include "patcher/download.h"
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
  std::vector<std::size_t> toHash;     // positions to read
  std::vector<Error> unsafe;           // why positions were left out
  std::vector<std::size_t> obstacles;  // positions where something else stands in the way
  std::vector<std::pair<std::size_t, Error>> alone;  // positions that fail on their own
  std::optional<Error> failure;                      // ended the block (and planning) early
};

// One entry of one folder: what two manifest paths must not share.
struct EntryKey {
  FolderStat::Identity folder;
  std::string_view name;  // the last segment, folded when the file system folds case
  bool operator==(const EntryKey&) const = default;
};

struct EntryKeyHash {
  std::size_t operator()(const EntryKey& key) const {
    return std::hash<std::string_view>()(key.name) ^ (std::hash<ino_t>()(key.folder.inode) * 31) ^
           std::hash<dev_t>()(key.folder.device);
  }
};

// The first pass: every file judged without reading it, by positions in blocks spread over the
// workers. Its outcome is the one of judging the files one by one in manifest order: the first
// failure in that order ends it, and only what comes before that failure counts.
class FirstPass {
 public:
  FirstPass(const Manifest& manifest, const std::string& root, const Index& index,
            std::stop_token stop, std::vector<char>& need, std::vector<std::string>& localPaths,
            bool foldCase)
      : manifest_(manifest),
        paths_(root),
        index_(index.entries()),
        stop_(std::move(stop)),
        need_(need),
        localPaths_(localPaths),
        foldCase_(foldCase),
        keys_(manifest.Files.size()),
        folded_(foldCase ? manifest.Files.size() : 0),
        blocks_((manifest.Files.size() + kBlock - 1) / kBlock) {}

  void run() {
    const std::size_t workerCount = std::min<std::size_t>(kHashWorkers, blocks_.size());
    std::vector<std::jthread> helpers;
    for (std::size_t w = 1; w < workerCount; ++w) helpers.emplace_back([this] { work(); });
    work();
  }

  // Must be called after run(), on its thread.
  const std::vector<BlockResult>& blocks() const { return blocks_; }
  // The entry each position reaches, where its folder could be opened. After run().
  const std::vector<std::optional<EntryKey>>& keys() const { return keys_; }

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
    if (auto folder = worker.folders.folder()) {
      const std::string_view name = std::string_view(file.Path).substr(file.Path.rfind('/') + 1);
      if (foldCase_) {
        folded_[i] = foldName(name);
        keys_[i] = EntryKey{*folder, folded_[i]};
      } else {
        keys_[i] = EntryKey{*folder, name};
      }
    }
    if (!stat) {
      const auto errnum = sysErrno(stat.error());
      if (errnum == ENAMETOOLONG) {
        result.alone.emplace_back(
            i, errorf("patcher: %q: name too long for the client folder's file system", file.Path));
        ++result.checked;
        return true;
      }
      if (errnum == ENOTDIR) {
        // A file where one of its folders must be.
        localPaths_[i] = worker.local;
        result.obstacles.push_back(i);
        ++result.checked;
        return true;
      }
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
    if (stat->type == FileType::kFolder) {
      localPaths_[i] = worker.local;
      result.obstacles.push_back(i);
      ++result.checked;
      return true;
    }
    const IndexEntry* entry = findEntry(file.Path, worker.nextEntry);
    if (entry && entry->Size == stat->size && entry->ModUnixNano == stat->modUnixNano) {
      need_[i] = entry->SHA256 != file.SHA256;
      if (!need_[i]) removePartial(worker);
      ++result.checked;
      return true;
    }
    localPaths_[i] = worker.local;
    result.toHash.push_back(i);
    return true;
  }

  // A file found up to date needs no partial file: one left by an interrupted run would only
  // take room, or be resumed should the file change again.
  static void removePartial(Worker& worker) {
    const std::size_t length = worker.local.size();
    worker.local += kPartialSuffix;
    worker.folders.remove(worker.local);
    worker.local.resize(length);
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
  const bool foldCase_;
  std::vector<std::optional<EntryKey>> keys_;  // by position; each written by one worker
  std::vector<std::string> folded_;  // by position, what keys_ point into when case is folded
  std::vector<BlockResult> blocks_;  // each written by the worker that took it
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
    Result<std::string> digest = stat ? hashFile(path, nullptr, stop) : fail(stat.error());
    if (digest && *digest == file.SHA256) (void)removeFile(path + std::string(kPartialSuffix));

    std::lock_guard lock(mu);
    if (stat && digest) {
      index.set(file.Path, IndexEntry{stat->size, stat->modUnixNano, *digest});
      need[position] = *digest != file.SHA256;
    } else if (stat && is(digest.error(), ErrNotRegular)) {
      // A FIFO or a device holds no copy: the new file's rename replaces it.
      need[position] = true;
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

// Judges what stands in the way of the files the first pass found blocked, on the caller's thread:
// rare enough that the manifest's paths are sorted for it only when there is one.
class Obstacles {
 public:
  Obstacles(const Manifest& manifest, const std::string& root)
      : manifest_(manifest), paths_(root) {}

  // The obstacle to remove before `file`, at local path `local`, goes in place, or why the file
  // fails.
  Result<Obstacle> judge(const File& file, const std::string& local) {
    if (auto info = statPath(local, /*followLinks=*/false); info) {
      // The file's own path holds something other than a file.
      if (info->type == FileType::kLink) {
        return fail(errorf(
            "patcher: %q: a link to a folder stands where the release has a file, and is left as "
            "it is",
            file.Path));
      }
      if (listedUnder(file.Path)) {
        return fail(
            errorf("patcher: %q: a folder holding files of the release stands where the "
                   "release has a file",
                   file.Path));
      }
      return Obstacle{local, true};
    }
    // A path segment that is not a folder: the first one, from the top.
    std::string prefixLocal;
    for (std::size_t slash = file.Path.find('/'); slash != std::string::npos;
         slash = file.Path.find('/', slash + 1)) {
      const std::string_view prefix = std::string_view(file.Path).substr(0, slash);
      if (auto resolved = paths_.resolve(prefix, prefixLocal); !resolved) break;
      if (auto followed = statPath(prefixLocal); followed && followed->type == FileType::kFolder) {
        continue;
      }
      auto info = statPath(prefixLocal, /*followLinks=*/false);
      if (!info) break;
      if (info->type != FileType::kRegular) {
        return fail(
            errorf("patcher: %q: %q is not a folder and, not being a plain file, is left "
                   "as it is",
                   file.Path, prefix));
      }
      if (listed(prefix)) {
        return fail(
            errorf("patcher: %q: %q is a file of the release, not a folder", file.Path, prefix));
      }
      return Obstacle{prefixLocal, false};
    }
    return fail(errorf("patcher: %q: a path segment is not a folder", file.Path));
  }

 private:
  const std::vector<std::string_view>& sorted() {
    if (sorted_.empty()) {
      sorted_.reserve(manifest_.Files.size());
      for (const File& f : manifest_.Files) sorted_.push_back(f.Path);
      std::sort(sorted_.begin(), sorted_.end());
    }
    return sorted_;
  }

  bool listed(std::string_view path) {
    return std::binary_search(sorted().begin(), sorted().end(), path);
  }

  bool listedUnder(std::string_view folder) {
    const std::string prefix = std::string(folder) + "/";
    const auto found = std::lower_bound(sorted().begin(), sorted().end(), prefix);
    return found != sorted().end() && found->starts_with(prefix);
  }

  const Manifest& manifest_;
  const SafePaths paths_;
  std::vector<std::string_view> sorted_;
};

}  // namespace

void warnToStderr(const std::string& line) {
  using namespace std::chrono;
  const auto utc = floor<seconds>(system_clock::now());
  const auto local = utc + seconds(localOffsetAt(utc));
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss time(local - day);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02u/%02u %02d:%02d:%02d ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  std::cerr << stamp << line << '\n';
}

Result<Plan> plan(const Manifest& manifest, const std::string& root, Index& index,
                  const CheckProgress& onCheck, const Warn& warn, std::stop_token stop,
                  bool foldCase) {
  const std::size_t count = manifest.Files.size();
  HashJob job{manifest,
              index,
              onCheck,
              stop,
              {},
              std::vector<std::string>(count),
              std::vector<char>(count, false)};

  // First pass: everything that needs no reading.
  FirstPass first(manifest, root, index, stop, job.need, job.localPaths, foldCase);
  first.run();
  Plan result;
  std::vector<std::pair<std::size_t, Error>> alone;
  std::vector<char> failed(count, false);
  auto failAlone = [&](std::size_t i, Error err, bool record = true) {
    failed[i] = true;
    job.need[i] = false;
    result.obstacles.erase(manifest.Files[i].Path);
    if (record) alone.emplace_back(i, std::move(err));
  };
  Obstacles obstacles(manifest, root);
  std::vector<std::size_t> toHash;
  for (const BlockResult& block : first.blocks()) {
    for (const Error& reason : block.unsafe) {
      if (warn) warn(format("patcher: skipped: %v", reason));
    }
    if (block.failure) return fail(*block.failure);
    job.checked += block.checked;
    toHash.insert(toHash.end(), block.toHash.begin(), block.toHash.end());
    for (const auto& [i, err] : block.alone) failAlone(i, err);
    for (const std::size_t i : block.obstacles) {
      auto obstacle = obstacles.judge(manifest.Files[i], job.localPaths[i]);
      if (!obstacle) {
        failAlone(i, obstacle.error());
        continue;
      }
      job.need[i] = true;
      result.obstacles[manifest.Files[i].Path] = std::move(*obstacle);
    }
  }
  // One copy cannot hold two contents: vouching for both paths would leave one wrong for ever.
  std::unordered_map<EntryKey, std::size_t, EntryKeyHash> entries;
  const auto& keys = first.keys();
  for (std::size_t i = 0; i < count; ++i) {
    if (!keys[i]) continue;
    const auto [other, fresh] = entries.emplace(*keys[i], i);
    if (fresh) continue;
    const std::string& a = manifest.Files[other->second].Path;
    const std::string& b = manifest.Files[i].Path;
    const Error err = errorf(
        "patcher: %q and %q are one file in the client folder (a linked folder or a file system "
        "that ignores case joins them); neither is updated",
        a, b);
    // One failure for the pair, which names both.
    const bool firstFresh = !failed[other->second];
    if (firstFresh) failAlone(other->second, err);
    if (!failed[i]) failAlone(i, err, !firstFresh);
  }
  for (const std::size_t i : toHash) {
    if (failed[i]) {
      ++job.checked;
    } else {
      job.queue.push_back(i);
    }
  }
  if (onCheck) onCheck(job.checked, static_cast<std::int64_t>(count));

  if (!job.queue.empty()) {
    std::vector<std::jthread> workers;
    const std::size_t workerCount = std::min<std::size_t>(kHashWorkers, job.queue.size());
    for (std::size_t w = 0; w < workerCount; ++w) workers.emplace_back([&job] { job.work(); });
  }
  if (job.firstError) return fail(*job.firstError);

  // A name that fits only without the partial file's suffix would fail its download, and with it
  // every other transfer of the run.
  const SafePaths paths(root);
  std::string local;
  for (std::size_t i = 0; i < count; ++i) {
    if (!job.need[i]) continue;
    const std::string& path = manifest.Files[i].Path;
    const std::size_t segment = path.size() - (path.rfind('/') + 1);
    if (!paths.resolve(path, local)) continue;
    if (!nameFits(std::string_view(path).substr(path.size() - segment), kPartialSuffix.size()) ||
        !pathFits(local, kPartialSuffix.size())) {
      failAlone(i, errorf("patcher: %q: name too long for the client folder's file system (with "
                          "the suffix of its partial file)",
                          path));
    }
  }
  std::sort(alone.begin(), alone.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  for (auto& [i, err] : alone) result.failures.push_back(std::move(err));

  for (std::size_t i = 0; i < count; ++i) {
    if (!job.need[i]) continue;
    result.files.push_back(manifest.Files[i]);
    result.totalBytes += manifest.Files[i].Size;
  }
  return result;
}

}  // namespace qor::patcher
