// The few helpers of Microsoft's C runtime that the SDK's static web view loader
// (WebView2LoaderStatic.lib, built with MSVC) calls and mingw-w64's runtime does not have: the
// stack cookie, the control-flow guard's call dispatch, the thread-safe initialisation of local
// statics, and MSVC's spelling of the nothrow operator new. Everything else the loader needs
// (operator delete, operator new[], _purecall, the wide string functions) msvcrt.dll exports under
// MSVC's names, and the mingw-w64 import library links it from there.
//
// The names are MSVC's and are not C++ names GCC could spell: they are defined here through
// assembler labels. Nothing but the loader calls them.
#include "shell/webview2/loader_msvc_runtime.h"

#include <windows.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

// The MSVC runtime's protocol for a local static's guard word: 0 before, -1 while one thread
// runs the initialiser, then the global epoch the initialisation completed at.
constexpr int kUninitialized = 0;
constexpr int kBeingInitialized = -1;

SRWLOCK initLock = SRWLOCK_INIT;
CONDITION_VARIABLE initDone = CONDITION_VARIABLE_INIT;

}  // namespace

extern "C" {

// The stack cookie the loader's functions mix into their frames. Any value that stays the same
// for the process serves: it guards against an overwritten return address, and the loader's
// frames are checked against this one word only. The value is MSVC's default.
std::uintptr_t __security_cookie = 0x00002B992DDFA232ULL;

// A frame whose cookie no longer matches has had its stack overwritten: the process ends at once,
// as MSVC's runtime ends it (no handler runs on a stack that cannot be trusted).
void __security_check_cookie(std::uintptr_t cookie) {
  if (cookie != __security_cookie) {
    ::RaiseFailFastException(nullptr, nullptr, 0);
    std::abort();
  }
}

// The latest epoch at which any local static finished its initialisation, and (below, in the
// thread-local storage section) the one each thread has seen.
int qorInitGlobalEpoch = INT_MIN;

// The loader reads its thread's epoch the way MSVC's code does: the thread's TLS block
// (gs:0x58, indexed by _tls_index) plus the variable's offset in the .tls section. So it lives in
// that section, as an initialised value each thread's block starts with.
__attribute__((section(".tls$QOR"), used)) int _Init_thread_epoch = INT_MIN;

// Called with the guard word of a static that this thread has not seen initialised. Returns with
// the word at kBeingInitialized when the caller is to run the initialiser (then _Init_thread_footer
// or _Init_thread_abort follows), or with the initialised word otherwise.
void _Init_thread_header(int* once) {
  ::AcquireSRWLockExclusive(&initLock);
  if (*once == kUninitialized) {
    *once = kBeingInitialized;
  } else {
    while (*once == kBeingInitialized) {
      ::SleepConditionVariableSRW(&initDone, &initLock, INFINITE, 0);
      if (*once == kUninitialized) {
        *once = kBeingInitialized;
        ::ReleaseSRWLockExclusive(&initLock);
        return;
      }
    }
    *qor::shell::webview2::detail::threadInitEpoch() = qorInitGlobalEpoch;
  }
  ::ReleaseSRWLockExclusive(&initLock);
}

// The initialiser threw: the static is uninitialised again, and a waiting thread may try.
void _Init_thread_abort(int* once) {
  ::AcquireSRWLockExclusive(&initLock);
  *once = kUninitialized;
  ::ReleaseSRWLockExclusive(&initLock);
  ::WakeAllConditionVariable(&initDone);
}

// The initialiser finished: the static carries the new epoch, and the threads waiting for it go on.
void _Init_thread_footer(int* once) {
  ::AcquireSRWLockExclusive(&initLock);
  ++qorInitGlobalEpoch;
  *once = qorInitGlobalEpoch;
  *qor::shell::webview2::detail::threadInitEpoch() = qorInitGlobalEpoch;
  ::ReleaseSRWLockExclusive(&initLock);
  ::WakeAllConditionVariable(&initDone);
}

// MSVC's nothrow operator new. The memory comes from msvcrt's malloc, the heap that msvcrt's
// operator delete (which the loader imports under its MSVC name) frees it to.
void* qorMsvcNewNothrow(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

}  // extern "C"

// The loader's own names for what is defined above and in plain C++ here: the thread's epoch
// through the TLS directory (exactly as the loader reads it), the guard's call dispatch (the
// target comes in rax; with no guard table every target is allowed), MSVC's nothrow operator new
// and the std::nothrow object its callers pass by address.
asm(R"(
        .text
        .globl  qorThreadInitEpoch
        .def    qorThreadInitEpoch; .scl 2; .type 32; .endef
qorThreadInitEpoch:
        movl    _tls_index(%rip), %ecx
        movq    %gs:0x58, %rdx
        movq    (%rdx,%rcx,8), %rax
        leaq    _Init_thread_epoch@SECREL32(%rax), %rax
        ret

        .globl  qorGuardDispatch
        .def    qorGuardDispatch; .scl 2; .type 32; .endef
qorGuardDispatch:
        jmp     *%rax

        .globl  "??2@YAPEAX_KAEBUnothrow_t@std@@@Z"
        .def    "??2@YAPEAX_KAEBUnothrow_t@std@@@Z"; .scl 2; .type 32; .endef
"??2@YAPEAX_KAEBUnothrow_t@std@@@Z":
        jmp     qorMsvcNewNothrow

        .section .rdata,"dr"
        .globl  "?nothrow@std@@3Unothrow_t@1@B"
"?nothrow@std@@3Unothrow_t@1@B":
        .byte   0

        .data
        .p2align 3
        .globl  __guard_dispatch_icall_fptr
__guard_dispatch_icall_fptr:
        .quad   qorGuardDispatch
        .text
)");

extern "C" int* qorThreadInitEpoch();

namespace qor::shell::webview2::detail {

int* threadInitEpoch() { return qorThreadInitEpoch(); }

}  // namespace qor::shell::webview2::detail
