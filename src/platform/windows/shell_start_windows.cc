// Starting a program through the Windows shell, which is what asks the user for administrator
// rights when the program is to have them.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/win32.h"
#include "platform/platform.h"
#include "platform/windows/command_line_windows.h"
#include "platform/windows/process_windows.h"

namespace qor::platform {

std::string launchErrorText(std::uint32_t code, std::string_view fileName) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::string(fileName) + " não encontrado.";
    case ERROR_ACCESS_DENIED:
      return "Acesso negado. Verifique o antivírus e as permissões da pasta do jogo.";
    case ERROR_CANCELLED:  // the user answered no to the administrator prompt
      return "Permissão de administrador recusada. O jogo precisa dela para iniciar.";
    default:
      return format("erro do Windows %d", code);
  }
}

namespace {

// The last segment of a path written with either separator.
std::string fileNameOf(std::string program) {
  std::replace(program.begin(), program.end(), '\\', '/');
  return baseName(program);
}

// The error for a start the shell refused with `code`: the user's text, the system's own
// error kept as its cause.
Error refused(const std::string& program, std::uint32_t code) {
  std::vector<Error> causes;
  if (code != 0) causes.push_back(win32::errorOf("start " + program, code));
  return Error(launchErrorText(code, fileNameOf(program)), std::move(causes));
}

// The same for a request refused before the shell saw it.
Error invalid(const std::string& program, std::uint32_t code, Error cause) {
  return Error(launchErrorText(code, fileNameOf(program)), {std::move(cause)});
}

}  // namespace

Result<WaitFunction> shellStart(const std::string& program, const std::vector<std::string>& args,
                                const std::string& workingDir, Elevation elevation) {
  auto file = windows::nativePath(program);
  if (!file) return fail(invalid(program, ERROR_INVALID_NAME, file.error()));
  auto parameters = windows::argumentsText(args);
  if (!parameters) return fail(invalid(program, ERROR_INVALID_PARAMETER, parameters.error()));
  std::wstring folder;
  if (!workingDir.empty()) {
    auto wide = windows::nativePath(workingDir);
    if (!wide) return fail(invalid(program, ERROR_INVALID_NAME, wide.error()));
    folder = std::move(*wide);
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The launcher shows what went wrong on its page: the shell's own error dialog would only
  // repeat it, and stand in the way of a start that no one is watching.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = elevation == Elevation::kAsAdministrator ? L"runas" : nullptr;
  info.lpFile = file->c_str();
  info.lpParameters = parameters->empty() ? nullptr : parameters->c_str();
  info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return fail(refused(program, ::GetLastError()));
  return windows::waitForProcess(win32::UniqueHandle(info.hProcess));
}

}  // namespace qor::platform
