// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <cstddef>
#include <optional>
#include <vector>

#include "base/win32.h"
#include "shell/question_buttons.h"
#include "shell/webview2/dialogs.h"
#include "shell/webview2/system_function.h"
#include "shell/webview2/wide_text.h"

namespace qor::shell::webview2 {
namespace {

using TaskDialogIndirectFn = HRESULT WINAPI(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// The custom buttons' identifiers: clear of IDOK, IDCANCEL and the other common ones.
constexpr int kFirstButtonId = 1000;

struct WideQuestion {
  std::wstring title;
  std::wstring message;
  std::vector<std::wstring> buttons;
};

WideQuestion widenQuestion(const QuestionDialog& dialog) {
  WideQuestion wideDialog{wideText(dialog.title), wideText(dialog.message), {}};
  for (const auto& button : dialog.buttons) wideDialog.buttons.push_back(wideText(button));
  return wideDialog;
}

std::optional<Result<std::string>> askWithTaskDialog(HWND owner, const QuestionDialog& dialog) {
  // Only in a process whose manifest asks for the common controls 6 (the launcher's does).
  static auto* show = systemFunction<TaskDialogIndirectFn>(L"comctl32.dll", "TaskDialogIndirect");
  if (show == nullptr) return std::nullopt;
  const WideQuestion text = widenQuestion(dialog);
  std::vector<TASKDIALOG_BUTTON> buttons;
  for (std::size_t i = 0; i < text.buttons.size(); ++i) {
    buttons.push_back({kFirstButtonId + static_cast<int>(i), text.buttons[i].c_str()});
  }
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof(config);
  config.hwndParent = owner;
  // Escape and the close button give IDCANCEL, which is the cancel answer.
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
  config.pszWindowTitle = text.title.c_str();
  config.pszContent = text.message.c_str();
  config.cButtons = static_cast<UINT>(buttons.size());
  config.pButtons = buttons.data();
  const auto chosenDefault = buttonNamed(dialog.buttons, dialog.defaultButton);
  config.nDefaultButton = kFirstButtonId + static_cast<int>(chosenDefault.value_or(0));
  int pressed = 0;
  const HRESULT shown = show(&config, &pressed, nullptr, nullptr);
  if (FAILED(shown)) {
    return Result<std::string>(
        fail(win32::errorOf("the question could not be shown", static_cast<std::uint32_t>(shown))));
  }
  const int index = pressed - kFirstButtonId;
  if (index >= 0 && index < static_cast<int>(dialog.buttons.size())) {
    return Result<std::string>(dialog.buttons[static_cast<std::size_t>(index)]);
  }
  return Result<std::string>(cancelAnswer(dialog.buttons, dialog.cancelButton));
}

// Without a task dialog: the system's Yes and No (and Cancel, for a third answer) stand for
// the dialog's buttons in their order, and the answer is the button's own text.
Result<std::string> askWithMessageBox(HWND owner, const QuestionDialog& dialog) {
  const WideQuestion text = widenQuestion(dialog);
  const std::size_t count = dialog.buttons.size();
  UINT style = MB_ICONQUESTION | (owner != nullptr ? MB_APPLMODAL : MB_TASKMODAL);
  style |= count == 1 ? MB_OK : count == 2 ? MB_YESNO : MB_YESNOCANCEL;
  const auto chosenDefault = buttonNamed(dialog.buttons, dialog.defaultButton).value_or(0);
  if (count > 1 && chosenDefault == 1) style |= MB_DEFBUTTON2;
  if (count > 2 && chosenDefault >= 2) style |= MB_DEFBUTTON3;
  const int pressed = MessageBoxW(owner, text.message.c_str(), text.title.c_str(), style);
  if (pressed == 0) return fail(win32::lastError("the question could not be shown"));
  if (pressed == IDOK || pressed == IDYES) return dialog.buttons[0];
  if (pressed == IDNO) return dialog.buttons[1];
  if (pressed == IDCANCEL && count > 2) return dialog.buttons[2];
  return cancelAnswer(dialog.buttons, dialog.cancelButton);
}

}  // namespace

Result<std::string> askQuestion(HWND owner, const QuestionDialog& dialog) {
  if (dialog.buttons.empty()) return fail("a question needs at least one button");
  if (auto answer = askWithTaskDialog(owner, dialog)) return std::move(*answer);
  return askWithMessageBox(owner, dialog);
}

}  // namespace qor::shell::webview2
