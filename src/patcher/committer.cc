#include "patcher/committer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

#include "base/file_io.h"
#include "patcher/file_ops.h"
#include "patcher/partial_file.h"

namespace qor::patcher {
namespace {

using Clock = std::chrono::steady_clock;

// Flushes issued at once when every file is flushed on its own: the file system then gathers
// them into few journal commits.
constexpr std::size_t kParallelFlushes = 8;

std::string partialOf(const std::string& dest) { return dest + std::string(kPartialSuffix); }

// Removes the folder at `dest`, which the plan found holding no file of the release. A link
// there is the player's (a folder moved to another disk) and is left, as is whatever it leads to;
// remove_all itself never follows the links it meets inside.
Status clearFolderAt(const std::string& dest) {
  auto info = statPath(dest, /*followLinks=*/false);
  if (!info || info->type != FileType::kFolder) return {};
  if (auto removed = removeTree(dest); !removed) return fail(writeErr(removed.error()));
  return {};
}

}  // namespace

Committer::Committer(OnPlaced onPlaced, OnFailed onFailed, CommitLimits limits, GroupFlush flush)
    : onPlaced_(std::move(onPlaced)),
      onFailed_(std::move(onFailed)),
      limits_(limits),
      flush_(flush),
      thread_([this] { loop(); }) {}

Committer::~Committer() { finish(); }

void Committer::add(const File& file, std::string dest, bool clearFolder) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [this] { return !full(); });
  const bool first = waiting_.empty();
  if (first) firstAt_ = Clock::now();
  waiting_.push_back(Waiting{&file, std::move(dest), clearFolder});
  waitingBytes_ += file.Size;
  // The first file starts the group's clock, which the committer must set its wake-up by.
  if (first || full()) due_.notify_one();
}

void Committer::finish() {
  {
    std::lock_guard lock(mu_);
    finishing_ = true;
  }
  due_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool Committer::full() const {
  return waiting_.size() >= limits_.files || waitingBytes_ >= limits_.bytes;
}

bool Committer::due(Clock::time_point now) const {
  if (waiting_.empty()) return false;
  return finishing_ || full() || now - *firstAt_ >= limits_.wait;
}

void Committer::loop() {
  for (;;) {
    std::vector<Waiting> group;
    {
      std::unique_lock lock(mu_);
      while (!due(Clock::now())) {
        if (finishing_ && waiting_.empty()) return;
        if (firstAt_) {
          due_.wait_until(lock, *firstAt_ + limits_.wait);
        } else {
          due_.wait(lock);
        }
      }
      group.swap(waiting_);
      waitingBytes_ = 0;
      firstAt_.reset();
    }
    room_.notify_all();
    commit(group);
  }
}

void Committer::commit(const std::vector<Waiting>& group) {
  // After a failed flush the disk cannot be trusted to hold what it was given: the partial
  // files stay, and the next run hashes them again before it uses them.
  if (broken_) return;
  if (auto flushed = flushGroup(group); !flushed) {
    broken_ = true;
    onFailed_(writeErr(flushed.error()));
    return;
  }
  for (const Waiting& waiting : group) {
    if (waiting.clearFolder) {
      if (auto cleared = clearFolderAt(waiting.dest); !cleared) {
        onFailed_(cleared.error());
        continue;
      }
    }
    if (auto placed = replace(partialOf(waiting.dest), waiting.dest); placed) {
      onPlaced_(*waiting.file, waiting.dest);
    } else {
      onFailed_(placed.error());
    }
  }
}

Status Committer::flushGroup(const std::vector<Waiting>& group) const {
  if (flush_ == GroupFlush::EachFile || !kFlushesWholeFileSystem) {
    std::atomic<std::size_t> next = 0;
    std::mutex mu;
    std::optional<Error> failure;
    auto work = [&] {
      for (std::size_t i = next++; i < group.size(); i = next++) {
        if (auto flushed = flushFile(partialOf(group[i].dest)); !flushed) {
          std::lock_guard lock(mu);
          if (!failure) failure = flushed.error();
        }
      }
    };
    {
      std::vector<std::jthread> flushers;
      const std::size_t count = std::min(kParallelFlushes, group.size());
      for (std::size_t f = 0; f < count; ++f) flushers.emplace_back(work);
    }
    if (failure) return fail(*failure);
    return {};
  }
  // A client folder may span file systems (a folder mounted inside it): each gets its flush.
  std::map<std::uint64_t, std::string> fileSystems;
  for (const Waiting& waiting : group) {
    const std::string partial = partialOf(waiting.dest);
    auto info = statPath(partial);
    if (!info) return fail(info.error());
    fileSystems.emplace(info->volume, partial);
  }
  for (const auto& [volume, partial] : fileSystems) {
    auto file = qor::File::open(partial, OpenMode::kFlush);
    if (!file) return fail(file.error());
    if (auto flushed = fileOps().flushFileSystem(*file, partial); !flushed) return flushed;
  }
  return {};
}

}  // namespace qor::patcher
