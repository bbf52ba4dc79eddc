/*
 * Joins a program name and separate arguments into the one string a Windows process is started
 * with, quoted so that the usual argument parsing splits it back into the same pieces. commandLine
 * quotes the program and appends the result of argumentsText, which widens each argument, passes
 * it through quoteArgument and puts spaces between them. NUL characters and results longer than
 * kMaxCommandLine are refused. nativePath stands apart: it widens a path and turns its slashes
 * into backslashes.
 */
#include "platform/windows/command_line_windows.h"

#include <algorithm>

#include "base/win32.h"

namespace qor::platform::windows {
namespace {

Result<std::wstring> widenText(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    return fail(std::string(what) + " holds a NUL character");
  }
  auto wide = win32::widen(text);
  if (!wide) return fail(Error(std::string(what) + ": " + wide.error().message(), {wide.error()}));
  return wide;
}

}  // namespace

std::wstring quoteArgument(std::wstring_view argument) {
  // An empty argument needs quotes too, or it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Each backslash before a quote is read as half of a pair, and the quote itself as the
      // end of the group unless a backslash stands right before it.
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Backslashes before the closing quote would otherwise escape it.
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

Result<std::wstring> argumentsText(const std::vector<std::string>& args) {
  std::wstring text;
  for (const std::string& arg : args) {
    auto wide = widenText(arg, "argument");
    if (!wide) return fail(wide.error());
    if (!text.empty()) text += L' ';
    text += quoteArgument(*wide);
    if (text.size() > kMaxCommandLine) return fail(std::string("command line too long"));
  }
  return text;
}

Result<std::wstring> commandLine(std::wstring_view program, const std::vector<std::string>& args) {
  if (program.empty()) return fail(std::string("no program to start"));
  // The explicit length 2 keeps the NUL in the search set. A quote is refused because the program
  // part of a command line has no escape for it.
  if (program.find_first_of(std::wstring_view(L"\"\0", 2)) != std::wstring_view::npos) {
    return fail(std::string("program name holds a quote or a NUL character"));
  }
  std::wstring line = L"\"";
  line += program;
  line += L'"';
  auto rest = argumentsText(args);
  if (!rest) return fail(rest.error());
  if (!rest->empty()) {
    line += L' ';
    line += *rest;
  }
  if (line.size() > kMaxCommandLine) return fail(std::string("command line too long"));
  return line;
}

Result<std::wstring> nativePath(std::string_view path) {
  auto wide = widenText(path, "path");
  if (!wide) return wide;
  std::replace(wide->begin(), wide->end(), L'/', L'\\');
  return wide;
}

}  // namespace qor::platform::windows
