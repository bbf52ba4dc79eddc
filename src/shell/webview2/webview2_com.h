// The little of COM the web view port needs, for a toolchain without WRL: an owning interface
// pointer, an owned CoTaskMem string, and callback objects made from lambdas.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <new>
#include <string_view>
#include <utility>

namespace qor::shell::webview2 {

// Owns one reference to a COM interface: released when it goes, however it goes.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
    if (ptr_ != nullptr) ptr_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over a reference the caller already holds.
  static ComPtr adopt(T* ptr) {
    ComPtr owned;
    owned.ptr_ = ptr;
    return owned;
  }
  // Adds a reference of its own to `ptr` (a borrowed argument of a callback).
  static ComPtr retain(T* ptr) {
    if (ptr != nullptr) ptr->AddRef();
    return adopt(ptr);
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // For an out-parameter: drops what was held first.
  T** put() {
    reset();
    return &ptr_;
  }
  void reset() {
    if (T* ptr = std::exchange(ptr_, nullptr)) ptr->Release();
  }

  // The same object through another of its interfaces; empty when it has not that one.
  template <typename U>
  ComPtr<U> as(const IID& iid) const {
    ComPtr<U> other;
    if (ptr_ != nullptr &&
        FAILED(ptr_->QueryInterface(iid, reinterpret_cast<void**>(other.put())))) {
      other.reset();
    }
    return other;
  }

 private:
  T* ptr_ = nullptr;
};

// A string the callee allocated with CoTaskMemAlloc, freed when it goes.
class CoTaskString {
 public:
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { ::CoTaskMemFree(text_); }

  LPWSTR* put() {
    ::CoTaskMemFree(std::exchange(text_, nullptr));
    return &text_;
  }
  bool empty() const { return text_ == nullptr; }
  std::wstring_view view() const { return text_ == nullptr ? std::wstring_view() : text_; }

 private:
  LPWSTR text_ = nullptr;
};

namespace detail {

template <typename Interface, typename Method>
class Callback;

// A COM object with the one interface `Interface` (an event or completion handler, whose only
// method is Invoke), calling a function. Errors never cross back into the caller as exceptions.
template <typename Interface, typename... Args>
class Callback<Interface, HRESULT (Interface::*)(Args...)> final : public Interface {
 public:
  Callback(const IID& iid, std::function<HRESULT(Args...)> function)
      : iid_(iid), function_(std::move(function)) {}
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    // The function may drop the last outside reference to this object (a handler that closes
    // the view removes itself): it is kept alive until the call returns.
    AddRef();
    HRESULT result = E_FAIL;
    try {
      result = function_(args...);
    } catch (...) {
      result = E_FAIL;
    }
    Release();
    return result;
  }

 private:
  ~Callback() = default;

  const IID iid_;
  std::function<HRESULT(Args...)> function_;
  std::atomic<ULONG> references_{1};
};

template <typename Interface>
using CallbackOf = Callback<Interface, decltype(&Interface::Invoke)>;

}  // namespace detail

// A new handler object of interface `Interface` (identified by `iid`) that calls `function`,
// which takes Invoke's arguments and returns its HRESULT. Empty when memory ran out.
template <typename Interface, typename Function>
ComPtr<Interface> makeCallback(const IID& iid, Function function) {
  using Object = detail::CallbackOf<Interface>;
  return ComPtr<Interface>::adopt(new (std::nothrow) Object(iid, std::move(function)));
}

}  // namespace qor::shell::webview2
