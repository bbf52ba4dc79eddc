// Starting programs with CreateProcessW: the launcher's own hand-overs (the self-update, the
// install relocation) and anything else started without the shell.
#include "platform/windows/process_windows.h"

#include <windows.h>

#include <climits>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/win32.h"
#include "platform/platform.h"
#include "platform/windows/command_line_windows.h"
#include "base/unique_handle.h"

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

Result<Started> create(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workingDir,
                       const std::vector<std::pair<std::string, std::string>>& extraEnv) {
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
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // A program named by its path is started from that file alone; a bare name is searched for
  // as CreateProcessW searches. The command line is a buffer CreateProcessW may write to.
  if (!::CreateProcessW(hasFolder(program) ? wideProgram->c_str() : nullptr, line->data(), nullptr,
                        nullptr, FALSE, flags, environment.empty() ? nullptr : environment.data(),
                        folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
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
  auto started = create(program, args, workingDir, {});
  if (!started) return fail(started.error());
  return {};  // a Windows process needs no reaping: closing its handle lets it go
}

}  // namespace qor::platform
