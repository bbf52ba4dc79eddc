// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>
// clang-format on

#include <utility>

#include "base/format.h"
#include "base/win32.h"
#include "shell/webview2/dialogs.h"

namespace qor::shell::webview2 {
namespace {

// Releases one COM interface.
template <typename Interface>
class ComRef {
 public:
  // A reference starts empty and can't be copied, as two copies would each release the same
  // interface.
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (p_ != nullptr) p_->Release();
  }
  // For calls that return an interface through an out-parameter. Use it only while the reference
  // is empty: writing over a held pointer would lose it without a release.
  Interface** put() { return &p_; }
  Interface* operator->() const { return p_; }
  Interface& operator*() const { return *p_; }

 private:
  Interface* p_ = nullptr;
};

// The cast keeps the HRESULT's bits and drops the sign: -2147467259 becomes 0x80004005.
Error comError(std::string_view what, HRESULT result) {
  return win32::errorOf(what, static_cast<std::uint32_t>(result));
}

// Reads the dialog's own options first and adds to them, so its defaults stay in force.
Status setUp(IFileOpenDialog& dialog, const FolderDialog& options) {
  FILEOPENDIALOGOPTIONS flags = 0;
  if (HRESULT got = dialog.GetOptions(&flags); FAILED(got)) {
    return fail(comError("the folder chooser's options", got));
  }
  // Only file system folders can be chosen, so chosenPath can ask for a real path, and browsing
  // leaves the process's current directory alone.
  flags |= FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR;
  if (options.showHiddenFiles) flags |= FOS_FORCESHOWHIDDEN;
  if (HRESULT set = dialog.SetOptions(flags); FAILED(set)) {
    return fail(comError("the folder chooser's options", set));
  }
  if (!options.title.empty()) {
    // A title that can't be widened or set is no reason to fail: the dialog then keeps its own.
    if (auto title = win32::widen(options.title)) (void)dialog.SetTitle(title->c_str());
  }
  return {};
}

// Valid only after Show has succeeded, as there is no result before that.
Result<std::string> chosenPath(IFileOpenDialog& dialog) {
  ComRef<IShellItem> item;
  if (HRESULT got = dialog.GetResult(item.put()); FAILED(got)) {
    return fail(comError("the chosen folder", got));
  }
  PWSTR path = nullptr;
  if (HRESULT named = item->GetDisplayName(SIGDN_FILESYSPATH, &path); FAILED(named)) {
    return fail(comError("the chosen folder's path", named));
  }
  std::string chosen = win32::narrow(path);
  // GetDisplayName allocates the path and the caller frees it, after the narrow copy is made.
  CoTaskMemFree(path);
  return chosen;
}

}  // namespace

Result<std::string> pickFolder(HWND owner, const FolderDialog& options) {
  ComRef<IFileOpenDialog> dialog;
  if (HRESULT made = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_PPV_ARGS(dialog.put()));
      FAILED(made)) {
    return fail(comError("the folder chooser could not be made", made));
  }
  if (auto ready = setUp(*dialog, options); !ready) return fail(ready.error());
  const HRESULT shown = dialog->Show(owner);
  // Closing the chooser without a choice is not an error: the caller gets an empty string.
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(shown)) return fail(comError("the folder chooser could not be shown", shown));
  return chosenPath(*dialog);
}

Status openInBrowser(const std::string& url) {
  auto target = win32::widen(url);
  if (!target) return fail(target.error());
  // ShellExecuteW's result is greater than 32 on success; the smaller values are error codes.
  const auto started = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (started <= 32) {
    return fail(win32::errorOf(format("cannot open %s", url), static_cast<std::uint32_t>(started)));
  }
  return {};
}

}  // namespace qor::shell::webview2
