// One running launcher per user and id.
//
// The running instance owns a channel that a later launch connects to, hands over its arguments
// and working folder (handover.h), and ends before opening a window. Each system has its own
// file:
// - POSIX (single_instance_posix.cc): a Unix socket, <runtime dir>/<id>.sock. The runtime dir is
//   $XDG_RUNTIME_DIR when it is this user's and closed to others' writes, else /tmp/qor-<uid>
//   (created 0700 and refused when it is not private to this user). Launches that race are
//   serialised by an flock on <id>.lock beside the socket, waited for a bounded time.
// - Windows (single_instance_win32.cc): a named mutex in the user's session decides which
//   launch runs; the running one owns a named pipe open to this user only, made as the pipe's
//   first instance (so a program that made the name first is found out, not talked to).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qor::shell {

// POSIX only. The folder for the lock: $XDG_RUNTIME_DIR when set, not empty, a folder owned by this
// user and writable by nobody else (another user could otherwise hold the lock or put a socket
// there), else the private folder /tmp/qor-<uid> (see ensurePrivateDir).
[[nodiscard]] Result<std::string> runtimeDir();

// POSIX only. Makes sure `path` is a folder only this user can enter: creates it 0700 when missing;
// fails when it is not a real folder (a symbolic link included), is owned by someone else, or is
// open to its group or to others.
[[nodiscard]] Status ensurePrivateDir(const std::string& path);

class SingleInstance {
 public:
  enum class Role {
    Primary,     // this launch runs; it owns the channel unless the channel could not be made
    HandedOver,  // a running instance took this launch's arguments: end now, with exit code 0
  };
  using Handler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  // How long a launch waits for the lock that another launch holds (POSIX), or for the running
  // instance to take its hand-over (Windows). A launch that hands over holds the lock at most
  // about ten seconds (its peer's time limits); longer, the holder is stuck.
  static constexpr std::chrono::milliseconds kLockWait{12000};

  // Becomes the running instance for `id`, or hands `args` (without the program name) and
  // `cwd` to the one already running. A socket left behind by an instance that has gone is
  // replaced. When the running instance can neither be reached nor the channel be made, or the
  // lock stays held for `lockWait`, the launch runs anyway: Primary without a channel, with
  // problem() saying why (POSIX: for the lock only). Never fails.
  //
  // For the first `takeOver`, a running instance is not handed this launch: the guard is tried
  // again every 100 ms until it is free, and only then is the launch handed over. A launcher
  // that restarts itself (after a self-update, or into its installation folder) starts its
  // successor this way, so that the successor runs rather than handing its start to a launcher
  // that is closing (which lets the guard go first, see release).
  static SingleInstance acquire(const std::string& id, const std::vector<std::string>& args,
                                const std::string& cwd,
                                std::chrono::milliseconds lockWait = kLockWait,
                                std::chrono::milliseconds takeOver = {});

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();  // stops listening, then removes the channel if it is still ours

  Role role() const { return role_; }
  // True when this instance owns the channel (so later launches can reach it).
  bool ownsSocket() const;
  // Why a Primary launch runs without the single-instance guard, for the user to read; empty
  // when it has the guard (or the guard was simply handed over).
  const std::optional<Error>& problem() const { return problem_; }

  // Primary with a channel only (otherwise nothing happens): accepts later launches on a thread
  // of its own and calls `handler` there for each, until destruction. Only peers running as
  // this user are heard. Call at most once.
  void listen(Handler handler);

  // Lets the guard go at once: stops listening and removes the channel (Windows: closes the
  // mutex too), so that a launch from now on runs instead of handing over to this one. A
  // launcher calls it as soon as it has decided to close, before waiting for its last work. The
  // role stays; releasing again does nothing. Not to be called from inside the handler.
  void release();

 private:
  class Listener;
  SingleInstance(Role role, std::unique_ptr<Listener> listener);
  SingleInstance(Role role, std::unique_ptr<Listener> listener, Error problem);

  Role role_;
  std::unique_ptr<Listener> listener_;
  std::optional<Error> problem_;
};

}  // namespace qor::shell
