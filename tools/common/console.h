// What a command-line tool reads and writes, the same way on every system: its arguments as
// UTF-8, standard input read whole, standard output and error written byte for byte. Each
// system has its own file (console_posix.cc, console_win32.cc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qor::tool {

// The program's arguments as UTF-8, argv[0] first, for the tools' argc/argv parsers.
class Arguments {
 public:
  // On Windows main's argv is in the ANSI code page, which cannot hold every name: the wide
  // command line is read instead and `argv` is not looked at.
  Arguments(int argc, char** argv);

  int argc() const { return static_cast<int>(pointers_.size()); }
  const char* const* argv() const { return pointers_.data(); }
  // argv() as main declares it, for parsers that take `char**`; they must not write through it.
  char** mutableArgv() { return const_cast<char**>(pointers_.data()); }

 private:
  std::vector<std::string> values_;
  std::vector<const char*> pointers_;
};

// A path given on the command line in this program's "/"-separated form: on Windows, where a
// player types "C:\Jogos\Veyl Online", each "\" becomes "/"; elsewhere "\" is a name's own.
std::string pathArgument(std::string_view value);

enum class Stream { kOut, kErr };

// Writes every byte of `text` to `stream`. A terminal on Windows is written as UTF-16, so that
// the text shows as it reads whatever the console's code page; files and pipes get the bytes.
[[nodiscard]] Status writeTo(Stream stream, std::string_view text);

// Whether `stream` is a terminal (progress lines are drawn only there).
bool isTerminal(Stream stream);

// The columns of the terminal `stream` writes to; 0 when it is none or cannot tell.
std::size_t terminalWidth(Stream stream);

// A reader of standard output or error that goes away must not end the process half-way (the
// SIGPIPE of POSIX systems): writes then fail, and the tool decides what that means.
void ignoreClosedReaders();

// Standard input to its end; fails past `limit` bytes ("stdin: larger than <limit> bytes").
[[nodiscard]] Result<std::string> readStandardInput(std::size_t limit);

}  // namespace qor::tool
