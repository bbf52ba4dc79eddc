// What the MSVC-built static web view loader needs from a C runtime and mingw-w64's lacks
// (loader_msvc_runtime.cc). The loader calls the C names; the rest is here for the tests that
// drive the local statics' protocol as the loader's compiled code does.
#pragma once

extern "C" {

// The thread-safe initialisation of a function's local static, as MSVC's code calls it: when the
// guard word is above this thread's epoch, _Init_thread_header; if the word is then -1, the
// caller runs the initialiser and calls _Init_thread_footer (or _Init_thread_abort if it failed).
// Any thread may call them; a thread waits in _Init_thread_header while another initialises.
void _Init_thread_header(int* once);
void _Init_thread_footer(int* once);
void _Init_thread_abort(int* once);

}  // extern "C"

namespace qor::shell::webview2::detail {

// This thread's epoch, where the loader's code reads it (the .tls section through the TLS
// directory): INT_MIN in a thread that has seen no static initialised.
int* threadInitEpoch();

}  // namespace qor::shell::webview2::detail
