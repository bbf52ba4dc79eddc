// Starting programs with CreateProcessW: the launcher's own hand-overs (the self-update, the
// install relocation) and anything else started without the shell.
#include "platform/windows/process_windows.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_handle.h"
#include "base/win32.h"
#include "platform/platform.h"
#include "platform/windows/command_line_windows.h"

namespace qor::platform {
namespace {

using win32::UniqueHandle;

// True when `program` names a file by its path rather than by a bare name to be searched for.
bool hasFolder(std::string_view program) {
  return program.find_first_of("/\\:") != std::string_view::npos;
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  if (a.size() > INT_MAX || b.size() > INT_MAX) return false;
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with `extra` set in it, as CreateProcessW's block of UTF-16
// "name=value" texts, each ending in a NUL, and one more NUL at the end. Names compare as
// Windows compares them, ignoring case.
Result<std::wstring> environmentBlock(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> wanted;
  for (const auto& [name, value] : extra) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return fail("invalid environment variable " + name);
    }
    auto wideName = win32::widen(name);
    auto wideValue = win32::widen(value);
    if (!wideName) return fail(wideName.error());
    if (!wideValue) return fail(wideValue.error());
    wanted.emplace_back(std::move(*wideName), std::move(*wideValue));
  }
  std::wstring block;
  for (const auto& [name, value] : wanted) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  std::unique_ptr<wchar_t, decltype(&::FreeEnvironmentStringsW)> current(
      ::GetEnvironmentStringsW(), &::FreeEnvironmentStringsW);
  for (const wchar_t* entry = current.get(); entry && *entry; entry += wcslen(entry) + 1) {
    const std::wstring_view variable(entry);
    // Entries such as "=C:=C:\Games" (each drive's working folder) start with "=": the name
    // ends at the next one.
    const std::size_t equals = variable.find(L'=', 1);
    const std::wstring_view name = variable.substr(0, equals);
    bool overridden = false;
    for (const auto& w : wanted) overridden = overridden || sameName(name, w.first);
    if (overridden) continue;
    block += variable;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

struct Started {
  UniqueHandle process;
};

// This process's standard streams, to be handed to a program it starts: only those that exist
// (a program started from Explorer has none), each once, each made inheritable.
std::vector<HANDLE> standardStreams() {
  std::vector<HANDLE> streams;
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE stream = ::GetStdHandle(which);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) continue;
    if (std::find(streams.begin(), streams.end(), stream) != streams.end()) continue;
    if (!::SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) continue;
    streams.push_back(stream);
  }
  return streams;
}

// The attribute that limits what a started program inherits to the handles named, so that no
// other handle of the launcher that happens to be inheritable leaks into it.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    if (handles_.empty()) return;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (size == 0 || !::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  ~InheritOnly() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }

  // Null when there is nothing to inherit, or the system would not limit it.
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// What a started program gets of this process besides its command line and environment.
enum class Streams {
  kNone,     // nothing: the program has no standard streams
  kInherit,  // this process's standard streams, where it has them
};

Result<Started> create(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workingDir,
                       const std::vector<std::pair<std::string, std::string>>& extraEnv,
                       Streams streams = Streams::kNone) {
  auto wideProgram = windows::nativePath(program);
  if (!wideProgram) return fail(Error("start " + program, {wideProgram.error()}));
  auto line = windows::commandLine(*wideProgram, args);
  if (!line) return fail(Error("start " + program + ": " + line.error().message(), {line.error()}));
  std::wstring folder;
  if (!workingDir.empty()) {
    auto wide = windows::nativePath(workingDir);
    if (!wide) return fail(Error("start " + program, {wide.error()}));
    folder = std::move(*wide);
  }
  std::wstring environment;
  // Its own process group: a console's Ctrl+C aimed at the launcher does not reach it.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  if (!extraEnv.empty()) {
    auto block = environmentBlock(extraEnv);
    if (!block) {
      return fail(Error("start " + program + ": " + block.error().message(), {block.error()}));
    }
    environment = std::move(*block);
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup.StartupInfo;
  DWORD creation = flags;
  // Only the standard streams are inherited, and only when the system can limit inheritance
  // to them.
  const InheritOnly inherit(streams == Streams::kInherit ? standardStreams()
                                                         : std::vector<HANDLE>());
  if (inherit.list() != nullptr) {
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    startup.lpAttributeList = inherit.list();
    creation |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION info{};
  // A program named by its path is started from that file alone; a bare name is searched for
  // as CreateProcessW searches. The command line is a buffer CreateProcessW may write to.
  if (!::CreateProcessW(hasFolder(program) ? wideProgram->c_str() : nullptr, line->data(), nullptr,
                        nullptr, inherit.list() != nullptr, creation,
                        environment.empty() ? nullptr : environment.data(),
                        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info)) {
    return fail(win32::lastError("start " + program));
  }
  ::CloseHandle(info.hThread);
  return Started{UniqueHandle(info.hProcess)};
}

}  // namespace

namespace windows {

WaitFunction waitForProcess(UniqueHandle process) {
  auto owned = std::make_shared<UniqueHandle>(std::move(process));
  return [owned]() -> int {
    if (!*owned) return 0;
    if (::WaitForSingleObject(owned->get(), INFINITE) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    if (!::GetExitCodeProcess(owned->get(), &code)) return -1;
    return static_cast<int>(code);
  };
}

}  // namespace windows

Result<WaitFunction> startProcess(
    const std::string& program, const std::vector<std::string>& args, const std::string& workingDir,
    const std::vector<std::pair<std::string, std::string>>& extraEnv) {
  auto started = create(program, args, workingDir, extraEnv);
  if (!started) return fail(started.error());
  return windows::waitForProcess(std::move(started->process));
}

Status spawnDetached(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingDir) {
  // A launcher driven through its standard streams hands them to its successor, which goes on
  // answering there.
  auto started = create(program, args, workingDir, {}, Streams::kInherit);
  if (!started) return fail(started.error());
  return {};  // a Windows process needs no reaping: closing its handle lets it go
}

}  // namespace qor::platform
