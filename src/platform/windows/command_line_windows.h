// Command lines for programs started on Windows. A program receives one text and splits it into
// its arguments itself, nearly always by the rules of CommandLineToArgvW (the C runtimes use the
// same ones): the quoting here makes each argument come back exactly as it was given, whatever
// blanks, quotes and backslashes it holds, so no argument can turn into two or change another.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qor::platform::windows {

// The longest command line CreateProcessW takes, in UTF-16 units without the closing NUL.
constexpr std::size_t kMaxCommandLine = 32766;

// `argument` as one argument of a command line: unchanged when it holds no blank, tab, line
// break or quote (and is not empty); otherwise in quotes, with each quote preceded by a
// backslash and the backslashes before a quote (or before the closing quote) doubled.
std::wstring quoteArgument(std::wstring_view argument);

// `args`, each quoted, joined with one blank. Fails on a text that is not UTF-8 or holds a NUL
// (which would end the command line early), and when the result is longer than kMaxCommandLine.
[[nodiscard]] Result<std::wstring> argumentsText(const std::vector<std::string>& args);

// The whole command line for `program` (its path or its bare name) and `args`. The program's
// own name is read by other rules (quotes only group, backslashes are literal), so it is always
// quoted and may not hold a quote: Windows file names never do.
[[nodiscard]] Result<std::wstring> commandLine(std::wstring_view program,
                                               const std::vector<std::string>& args);

// `path` ("/" or "\"-separated, UTF-8) as Windows shows it: UTF-16 with "\" separators, without
// the long-path prefix (the shell and CreateProcessW's working folder do not take it). Fails on
// a text that is not UTF-8 or holds a NUL.
[[nodiscard]] Result<std::wstring> nativePath(std::string_view path);

}  // namespace qor::platform::windows
