// A stand-in for a started program: writes what it was started with to "argv-record.bin" in
// its working folder, as UTF-8 texts each ended by a NUL: the working folder, the value of
// QOR_TEST_VALUE ("" when unset), the number of arguments after its own name as
// CommandLineToArgvW splits the command line, those arguments, then the arguments as the C
// runtime split them for wmain. Exits with 7.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

namespace {

std::string utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::string utf8(const wchar_t* text) { return utf8(text, static_cast<int>(wcslen(text))); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string record;
  wchar_t folder[32768];
  const DWORD folderLength = ::GetCurrentDirectoryW(32768, folder);
  record += utf8(folder, static_cast<int>(folderLength));
  record += '\0';
  wchar_t value[32768];
  const DWORD valueLength = ::GetEnvironmentVariableW(L"QOR_TEST_VALUE", value, 32768);
  record += utf8(value, static_cast<int>(valueLength < 32768 ? valueLength : 0));
  record += '\0';
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  record += std::to_string(args != nullptr && count > 0 ? count - 1 : 0);
  record += '\0';
  for (int i = 1; args != nullptr && i < count; ++i) {
    record += utf8(args[i]);
    record += '\0';
  }
  ::LocalFree(args);
  for (int i = 1; i < argc; ++i) {
    record += utf8(argv[i]);
    record += '\0';
  }
  HANDLE file = ::CreateFileW(L"argv-record.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 90;
  DWORD written = 0;
  const BOOL ok =
      ::WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
  ::CloseHandle(file);
  return ok && written == record.size() ? 7 : 91;
}
