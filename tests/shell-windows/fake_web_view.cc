/*
 * Puts a bare child window where the web view would be, so that a test can play the page while the
 * shell drives the port. What the shell asks of the port lands in a shared FakeView, which records
 * it under its mutex. Page actions travel the other way: they are sent to the child window, whose
 * procedure runs them on the owning thread with the handlers given at creation. They need onCreate
 * to have come first, and are refused once onClose has run.
 */
#include "fake_web_view.h"

#include <utility>

namespace qor::shell::webview2::testing {
namespace {

// Sent to the fake's child window with a work item for the window's thread.
constexpr UINT kRunOnView = WM_APP + 40;
// Posted to it once it exists: the view reports itself made, later, as the real one does.
constexpr UINT kReportReady = WM_APP + 41;

struct ViewWork {
  FakeView* view;
  const std::function<void(PortHandlers&)>* work;
};

LRESULT CALLBACK childProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunOnView) {
    // The item sits on the stack of the sender, which waits in SendMessageW while it is used.
    const auto* item = reinterpret_cast<const ViewWork*>(lParam);
    item->view->withHandlers(*item->work);
    // Tells a delivered item from the 0 of a failed send; runOnView compares with 1.
    return 1;
  }
  if (message == kReportReady) {
    // A raw pointer, valid because the port holds the view until its destructor has destroyed this
    // window.
    auto* view = reinterpret_cast<FakeView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    const Status result = view->readyResult;
    view->withHandlers([&](PortHandlers& handlers) {
      if (handlers.ready) handlers.ready(result);
    });
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

const wchar_t* childClass() {
  // Registered once per process, however many views are made, since a second registration of the
  // same name fails.
  static const bool registered = [] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = childProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"QorFakeWebView";
    return RegisterClassExW(&windowClass) != 0;
  }();
  return registered ? L"QorFakeWebView" : nullptr;
}

class FakePort final : public WebViewPort {
 public:
  explicit FakePort(std::shared_ptr<FakeView> view) : view_(std::move(view)) {}
  ~FakePort() override {
    // The parent may already have taken the child down with it, hence the IsWindow check.
    if (child_ != nullptr && IsWindow(child_)) DestroyWindow(child_);
  }

  void create(HWND parent, const PortOptions& options, PortHandlers handlers) override {
    child_ = CreateWindowExW(0, childClass(), L"", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, parent,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
    // Has to precede the post below, whose handling reads this pointer. Messages that arrive
    // during CreateWindowExW go to DefWindowProcW and do not need it.
    SetWindowLongPtrW(child_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view_.get()));
    view_->onCreate(parent, child_, options, std::move(handlers));
    PostMessageW(child_, kReportReady, 0, 0);
  }
  void setBounds(const RECT& bounds) override {
    MoveWindow(child_, bounds.left, bounds.top, bounds.right - bounds.left,
               bounds.bottom - bounds.top, FALSE);
    view_->onBounds(bounds);
  }
  void setVisible(bool visible) override { view_->onVisible(visible); }
  void reload() override { view_->onReload(); }
  Status postJson(std::string_view json) override {
    view_->onPost(std::string(json));
    return {};
  }
  void close() override { view_->onClose(); }

 private:
  std::shared_ptr<FakeView> view_;
  HWND child_ = nullptr;
};

}  // namespace

std::unique_ptr<WebViewPort> FakeEngine::newPort() { return std::make_unique<FakePort>(view_); }

bool FakeView::runOnView(const std::function<void(PortHandlers&)>& work) {
  HWND child = nullptr;
  {
    // Held only to copy the child. Keeping it over the send would deadlock, because withHandlers
    // takes the same mutex on the window's thread.
    std::lock_guard lock(mu_);
    if (closed_) return false;
    child = child_;
  }
  if (child == nullptr) return false;
  ViewWork item{this, &work};
  // Synchronous: the work is done (or the window gone) when this returns.
  return SendMessageW(child, kRunOnView, 0, reinterpret_cast<LPARAM>(&item)) == 1;
}

bool FakeView::postFromPage(std::string source, std::string text) {
  return runOnView([&](PortHandlers& handlers) {
    if (handlers.message) handlers.message(source, text);
  });
}

bool FakeView::failProcess() {
  return runOnView([](PortHandlers& handlers) {
    if (handlers.processFailed) handlers.processFailed();
  });
}

bool FakeView::loseView() {
  return runOnView([](PortHandlers& handlers) {
    if (handlers.viewLost) handlers.viewLost();
  });
}

void FakeView::withHandlers(const std::function<void(PortHandlers&)>& work) {
  {
    // Released before the work runs: a handler may call back into the port, whose recording
    // methods lock this non-recursive mutex.
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  // A copy: a handler may close the view, which drops the handlers.
  PortHandlers handlers = handlers_;
  work(handlers);
}

HWND FakeView::parent() const {
  std::lock_guard lock(mu_);
  return parent_;
}
bool FakeView::created() const {
  std::lock_guard lock(mu_);
  return created_;
}
bool FakeView::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
int FakeView::reloads() const {
  std::lock_guard lock(mu_);
  return reloads_;
}
std::vector<RECT> FakeView::bounds() const {
  std::lock_guard lock(mu_);
  return bounds_;
}
std::vector<bool> FakeView::visibility() const {
  std::lock_guard lock(mu_);
  return visibility_;
}
std::vector<std::string> FakeView::posted() const {
  std::lock_guard lock(mu_);
  return posted_;
}

void FakeView::onCreate(HWND parent, HWND child, const PortOptions& options,
                        PortHandlers handlers) {
  // Stored before child_ is published under the lock, so an action that finds the child also finds
  // its handlers.
  handlers_ = std::move(handlers);
  std::lock_guard lock(mu_);
  options_ = options;
  parent_ = parent;
  child_ = child;
  created_ = true;
}
PortOptions FakeView::options() const {
  std::lock_guard lock(mu_);
  return options_;
}
void FakeView::onBounds(const RECT& bounds) {
  std::lock_guard lock(mu_);
  bounds_.push_back(bounds);
}
void FakeView::onVisible(bool visible) {
  std::lock_guard lock(mu_);
  visibility_.push_back(visible);
}
void FakeView::onReload() {
  std::lock_guard lock(mu_);
  ++reloads_;
}
void FakeView::onPost(std::string json) {
  std::lock_guard lock(mu_);
  posted_.push_back(std::move(json));
}
void FakeView::onClose() {
  handlers_ = {};
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace qor::shell::webview2::testing
