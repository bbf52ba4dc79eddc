#include <windows.h>

#include <limits>
#include <memory>

#include "base/win32.h"
#include "shell/file_logger.h"

namespace qor::shell {

bool appendToFile(const std::string& path, std::string_view data) {
  const auto wide = win32::widenPath(path);
  if (!wide || data.size() > std::numeric_limits<DWORD>::max()) return false;
  // Append access alone: every write lands at the end of the file as one piece, whoever else
  // appends. Others may read, append, move and delete the file meanwhile.
  HANDLE file = ::CreateFileW(wide->c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::unique_ptr<void, decltype(&::CloseHandle)> owner(file, &::CloseHandle);
  DWORD written = 0;
  return ::WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) != 0 &&
         written == data.size();
}

}  // namespace qor::shell
