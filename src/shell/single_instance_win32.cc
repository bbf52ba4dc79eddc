#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/unique_handle.h"
#include "base/win32.h"
#include "shell/handover.h"
#include "shell/single_instance.h"
#include "shell/single_instance_win32.h"

namespace qor::shell {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How long either side waits for the other on one step of a hand-over.
constexpr milliseconds kPeerTimeout{5000};
// Windows allows 256 characters in a pipe's name.
constexpr std::size_t kMaxIdLength = 96;

using Handle = win32::UniqueHandle;

// Memory LocalAlloc gave (a SID's text, a security descriptor).
struct LocalDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// The SID of the user `token` belongs to, as text ("S-1-5-21-...").
Result<std::wstring> userSidOf(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0 || size > 4096) return fail(win32::lastError("read the user of a process"));
  std::string buffer(size, '\0');
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    return fail(win32::lastError("read the user of a process"));
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) {
    return fail(win32::lastError("read the user of a process"));
  }
  const std::unique_ptr<wchar_t, LocalDeleter> owned(text);
  return std::wstring(text);
}

Result<std::wstring> userSidOfProcess(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    return fail(win32::lastError("open a process's token"));
  }
  const Handle owned(token);
  return userSidOf(token);
}

Result<std::wstring> currentUserSid() { return userSidOfProcess(::GetCurrentProcess()); }

// The security of the mutex and the pipe: this user, and nobody else, may use them.
class OwnerOnly {
 public:
  static Result<OwnerOnly> make() {
    auto sid = currentUserSid();
    if (!sid) return fail(sid.error());
    const std::wstring text = L"D:P(A;;GA;;;" + *sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
      return fail(win32::lastError("make the single instance's security descriptor"));
    }
    OwnerOnly made;
    made.descriptor_.reset(descriptor);
    return made;
  }

  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = {sizeof attributes_, descriptor_.get(), FALSE};
    return &attributes_;
  }

 private:
  std::unique_ptr<void, LocalDeleter> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

bool validId(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (const char c : id) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// The end of one overlapped operation on `handle` that `started` began: ERROR_SUCCESS, the
// operation's error, WAIT_TIMEOUT when it did not end within `timeout`, or
// ERROR_OPERATION_ABORTED when `stop` was signalled first. An operation that did not end is
// cancelled and waited for, so that `overlapped` and the buffer are free again on return.
DWORD finish(HANDLE handle, OVERLAPPED& overlapped, BOOL started, milliseconds timeout,
             DWORD* bytes, HANDLE stop = nullptr) {
  DWORD done = 0;
  if (!started) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return error;
    const HANDLE events[2] = {overlapped.hEvent, stop};
    const DWORD waited = ::WaitForMultipleObjects(stop != nullptr ? 2 : 1, events, FALSE,
                                                  static_cast<DWORD>(timeout.count()));
    if (waited != WAIT_OBJECT_0) {
      ::CancelIoEx(handle, &overlapped);
      ::GetOverlappedResult(handle, &overlapped, &done, TRUE);
      return waited == WAIT_OBJECT_0 + 1 ? ERROR_OPERATION_ABORTED : WAIT_TIMEOUT;
    }
  }
  if (!::GetOverlappedResult(handle, &overlapped, &done, FALSE)) return ::GetLastError();
  if (bytes != nullptr) *bytes = done;
  return ERROR_SUCCESS;
}

// One overlapped read or write with its own event.
struct Io {
  Io() : event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) { overlapped.hEvent = event.get(); }
  bool ready() const { return static_cast<bool>(event); }
  void rearm() {
    ::ResetEvent(event.get());
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
  }
  Handle event;
  OVERLAPPED overlapped{};
};

DWORD writeMessage(HANDLE pipe, std::string_view data, milliseconds timeout, HANDLE stop) {
  Io io;
  if (!io.ready()) return ::GetLastError();
  DWORD written = 0;
  const BOOL started =
      ::WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), nullptr, &io.overlapped);
  const DWORD error = finish(pipe, io.overlapped, started, timeout, &written, stop);
  if (error == ERROR_SUCCESS && written != data.size()) return ERROR_WRITE_FAULT;
  return error;
}

// Reads one message of at most `limit` bytes; a longer one fails with ERROR_MORE_DATA.
DWORD readMessage(HANDLE pipe, std::size_t limit, std::string* out, milliseconds timeout,
                  HANDLE stop) {
  Io io;
  if (!io.ready()) return ::GetLastError();
  out->assign(limit, '\0');
  DWORD got = 0;
  const BOOL started =
      ::ReadFile(pipe, out->data(), static_cast<DWORD>(limit), nullptr, &io.overlapped);
  const DWORD error = finish(pipe, io.overlapped, started, timeout, &got, stop);
  out->resize(error == ERROR_SUCCESS ? got : 0);
  return error;
}

// Whether the process at the other end of `pipe` runs as the user `sid`.
bool serverIsUser(HANDLE pipe, const std::wstring& sid) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return false;
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  auto user = userSidOfProcess(process.get());
  return user && *user == sid;
}

enum class Reach { Accepted, Absent, Unreachable };

// Offers this launch to the instance behind `pipeName` until `deadline`. Absent: no pipe by that
// name (the running launch has not made it yet, or is ending).
Reach handOver(const std::wstring& pipeName, const std::wstring& sid, std::string_view message,
               Clock::time_point deadline, std::string* why) {
  auto left = [&] {
    const auto rest = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::clamp(rest, milliseconds(0), kPeerTimeout);
  };
  Handle pipe;
  for (;;) {
    // Identification only: a server may learn who we are, never act as us.
    pipe = Handle(::CreateFileW(
        pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return Reach::Absent;
    // Another launch is being answered: wait for our turn, as long as the deadline allows.
    if (error == ERROR_PIPE_BUSY && left() > milliseconds(0)) {
      ::WaitNamedPipeW(pipeName.c_str(),
                       static_cast<DWORD>(std::min(left(), milliseconds(250)).count()));
      continue;
    }
    *why = win32::errorOf("open the running launcher's pipe", error).message();
    return Reach::Unreachable;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
    *why = win32::lastError("set up the running launcher's pipe").message();
    return Reach::Unreachable;
  }
  // Our arguments go only to an instance of our own user.
  if (!serverIsUser(pipe.get(), sid)) {
    *why = "the program answering on the launcher's pipe is not this user's launcher";
    return Reach::Unreachable;
  }
  if (const DWORD error = writeMessage(pipe.get(), message, left(), nullptr); error != 0) {
    *why = error == WAIT_TIMEOUT
               ? "the running launcher did not take this launch's arguments in time"
               : win32::errorOf("hand over to the running launcher", error).message();
    return Reach::Unreachable;
  }
  std::string answer;
  const DWORD error = readMessage(pipe.get(), kHandoverAck.size(), &answer, left(), nullptr);
  if (error == ERROR_SUCCESS && answer == kHandoverAck) return Reach::Accepted;
  *why = error == WAIT_TIMEOUT ? "the running launcher did not answer in time"
                               : "the running launcher did not take this launch's arguments";
  return Reach::Unreachable;
}

Result<Handle> makePipe(const std::wstring& name, OwnerOnly& security) {
  // The first instance only, and the only one: a pipe of that name made by anyone before us
  // fails this, and no one can add an instance of their own beside ours.
  Handle pipe(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      static_cast<DWORD>(kHandoverAck.size()), static_cast<DWORD>(kMaxHandover), 0,
      security.attributes()));
  if (!pipe) return fail(win32::lastError("make the launcher's pipe"));
  // Should the system not enforce the first instance (Wine does not), the count of instances
  // still shows another program's pipe of that name.
  DWORD instances = 0;
  if (!::GetNamedPipeHandleStateW(pipe.get(), nullptr, &instances, nullptr, nullptr, nullptr, 0)) {
    return fail(win32::lastError("inspect the launcher's pipe"));
  }
  if (instances != 1) return fail(std::string("another program has a pipe of that name"));
  return pipe;
}

}  // namespace

Result<InstanceNames> instanceNames(const std::string& id) {
  if (!validId(id)) return fail(format("unusable single-instance id %q", id));
  auto wideId = win32::widen(id);
  if (!wideId) return fail(wideId.error());
  auto sid = currentUserSid();
  if (!sid) return fail(sid.error());
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
    return fail(win32::lastError("read the logon session"));
  }
  return InstanceNames{
      .mutex = L"Local\\" + *wideId + L"-" + *sid,
      .pipe = L"\\\\.\\pipe\\" + *wideId + L"-" + *sid + L"-" + std::to_wstring(session),
  };
}

// The running instance's mutex and pipe, and the thread that answers later launches on it.
class SingleInstance::Listener {
 public:
  Listener(Handle mutex, Handle pipe)
      : mutex_(std::move(mutex)),
        pipe_(std::move(pipe)),
        stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  ~Listener() {
    if (thread_.joinable()) {
      ::SetEvent(stop_.get());
      thread_.join();
    }
  }

  void start(Handler handler) {
    if (thread_.joinable() || !stop_) return;
    try {
      thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
    } catch (const std::system_error&) {
      // No thread: later launches find the pipe unanswered and run on their own.
    }
  }

 private:
  void run(const Handler& handler) noexcept {
    Io connect;
    if (!connect.ready()) return;
    for (;;) {
      connect.rearm();
      const BOOL started = ::ConnectNamedPipe(pipe_.get(), &connect.overlapped);
      DWORD error = ERROR_SUCCESS;
      // A launch that came before this call is already connected.
      if (started || ::GetLastError() != ERROR_PIPE_CONNECTED) {
        error = finish(pipe_.get(), connect.overlapped, started, milliseconds(INFINITE), nullptr,
                       stop_.get());
      }
      if (error == ERROR_OPERATION_ABORTED) return;
      if (error == ERROR_SUCCESS) serve(handler);
      ::DisconnectNamedPipe(pipe_.get());
      // Whatever failed, not at full speed.
      if (error != ERROR_SUCCESS && ::WaitForSingleObject(stop_.get(), 100) == WAIT_OBJECT_0) {
        return;
      }
    }
  }

  void serve(const Handler& handler) noexcept {
    std::string text;
    if (readMessage(pipe_.get(), kMaxHandover, &text, kPeerTimeout, stop_.get()) != ERROR_SUCCESS) {
      return;
    }
    auto handover = decodeHandover(text);
    if (!handover) return;
    if (writeMessage(pipe_.get(), kHandoverAck, kPeerTimeout, stop_.get()) != ERROR_SUCCESS) {
      return;
    }
    // Disconnecting discards what the peer has not read yet: wait until it has closed its end
    // (it ends as soon as it has our answer), then handle the hand-over.
    std::string rest;
    (void)readMessage(pipe_.get(), 1, &rest, kPeerTimeout, stop_.get());
    ::DisconnectNamedPipe(pipe_.get());
    try {
      handler(handover->args, handover->cwd);
    } catch (...) {
      // A failing handler must not end the listener; the later launch has already gone.
    }
  }

  Handle mutex_;
  Handle pipe_;
  Handle stop_;
  std::thread thread_;
};

SingleInstance::SingleInstance(Role role, std::unique_ptr<Listener> listener)
    : role_(role), listener_(std::move(listener)) {}
SingleInstance::SingleInstance(Role role, std::unique_ptr<Listener> listener, Error problem)
    : role_(role), listener_(std::move(listener)), problem_(std::move(problem)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

bool SingleInstance::ownsSocket() const { return listener_ != nullptr; }

void SingleInstance::listen(Handler handler) {
  if (listener_) listener_->start(std::move(handler));
}

void SingleInstance::release() { listener_.reset(); }

SingleInstance SingleInstance::acquire(const std::string& id, const std::vector<std::string>& args,
                                       const std::string& cwd, milliseconds lockWait,
                                       milliseconds takeOver) {
  auto unguarded = [](const Error& why) {
    return SingleInstance(Role::Primary, nullptr,
                          errorf("running without the single-instance guard: %w", why));
  };
  auto names = instanceNames(id);
  if (!names) return unguarded(names.error());
  auto security = OwnerOnly::make();
  if (!security) return unguarded(security.error());
  auto sid = currentUserSid();
  if (!sid) return unguarded(sid.error());
  const std::string message = encodeHandover(args, cwd);
  const auto takeOverEnd = Clock::now() + takeOver;
  const auto deadline = takeOverEnd + lockWait;
  for (;;) {
    Handle mutex(::CreateMutexW(security->attributes(), FALSE, names->mutex.c_str()));
    if (!mutex) return unguarded(win32::lastError("make the launcher's mutex"));
    const bool running = ::GetLastError() == ERROR_ALREADY_EXISTS;
    // Taking over: the running instance is left alone until its mutex has gone with it.
    if (running && Clock::now() < takeOverEnd) {
      mutex.reset();
      std::this_thread::sleep_for(milliseconds(100));
      continue;
    }
    if (!running) {
      auto pipe = makePipe(names->pipe, *security);
      if (!pipe) {
        return unguarded(
            errorf("%w (another program has taken its name; later launches cannot reach this "
                   "one)",
                   pipe.error()));
      }
      return SingleInstance(Role::Primary,
                            std::make_unique<Listener>(std::move(mutex), std::move(*pipe)));
    }
    std::string why;
    switch (handOver(names->pipe, *sid, message, deadline, &why)) {
      case Reach::Accepted:
        return SingleInstance(Role::HandedOver, nullptr);
      case Reach::Unreachable:
        // Something holds the name that we cannot talk to: run, and leave its pipe alone.
        return unguarded(Error(why));
      case Reach::Absent:
        break;
    }
    // The running launch is starting (its pipe comes right after its mutex) or ending (its
    // mutex goes with it): ask again, a bounded number of times.
    mutex.reset();
    if (Clock::now() >= deadline) {
      return unguarded(Error(
          format("another launch has held the launcher's mutex for %v without answering (it may be "
                 "stuck)",
                 std::chrono::duration_cast<std::chrono::nanoseconds>(lockWait))));
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
}

}  // namespace qor::shell
