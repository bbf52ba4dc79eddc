// What QorLauncher.exe carries for Windows: its manifest (the rights it asks for, its DPI
// awareness, the common controls it needs, the systems it supports), its version record and its
// icon, read back from the built file as Windows reads them.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Filled in by main before RUN_ALL_TESTS, since the tests take no arguments of their own.
std::wstring launcherPath;

// Maps the file as data, so none of the launcher's code runs. A failed load leaves handle null,
// which each test asserts on before use. Copying is deleted because two owners would free the same
// handle.
struct Module {
  HMODULE handle = nullptr;
  explicit Module(const std::wstring& path)
      : handle(LoadLibraryExW(path.c_str(), nullptr,
                              LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Module() {
    if (handle) FreeLibrary(handle);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
};

// Takes type before name, the reverse of FindResourceW. Resource data carries no terminator, so
// the copy is bounded by SizeofResource; a missing resource gives an empty string.
std::string resourceText(HMODULE module, LPCWSTR type, LPCWSTR name) {
  HRSRC found = FindResourceW(module, name, type);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(module, found);
  const auto* bytes = static_cast<const char*>(LockResource(loaded));
  return bytes ? std::string(bytes, SizeofResource(module, found)) : std::string();
}

std::wstring versionString(const std::vector<char>& record, const wchar_t* name) {
  // The block name is language 0416 followed by code page 04B0, both in hex. Strings stored under
  // another pair are not found and come back empty.
  std::wstring key = L"\\StringFileInfo\\041604B0\\";
  key += name;
  wchar_t* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(record.data(), key.c_str(), reinterpret_cast<void**>(&value), &length)) {
    return {};
  }
  // The length counts the terminating null: "1.0.0" reports 6 and 5 characters are kept. The zero
  // check stops the unsigned subtraction from wrapping.
  return std::wstring(value, length > 0 ? length - 1 : 0);
}

TEST(LauncherResources, ManifestAsksForTheInvokersRightsAndDeclaresWhatTheWindowNeeds) {
  Module launcher(launcherPath);
  ASSERT_NE(launcher.handle, nullptr) << "cannot open the launcher, error " << GetLastError();
  const std::string manifest =
      resourceText(launcher.handle, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty()) << "no application manifest";
  const char* wanted[] = {
      R"(level="asInvoker")",
      R"(uiAccess="false")",
      ">permonitorv2,system<",
      R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
      "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
      "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
      "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
      "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
  };
  // This is a plain substring search, so attribute order, spacing and letter case in the manifest
  // must match exactly.
  for (const char* text : wanted) {
    EXPECT_NE(manifest.find(text), std::string::npos) << "the manifest lacks " << text;
  }
  EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
}

TEST(LauncherResources, VersionRecordGivesFileVersion1000AndProductVersion100) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(launcherPath.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version record, error " << GetLastError();
  std::vector<char> record(size);
  ASSERT_TRUE(GetFileVersionInfoW(launcherPath.c_str(), 0, size, record.data()));

  // Will point into record, so it is valid only while that buffer lives.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The high word is the major number and the low word the minor: 0x0001 and 0x0000.
  EXPECT_EQ(fixed->dwFileVersionMS, DWORD{0x00010000});  // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);                 // .0.0
  EXPECT_EQ(versionString(record, L"FileVersion"), L"1.0.0.0");
  EXPECT_EQ(versionString(record, L"ProductVersion"), L"1.0.0");
  EXPECT_EQ(versionString(record, L"OriginalFilename"), L"QorLauncher.exe");
}

TEST(LauncherResources, CarriesAnIconWithTheSizesExplorerShows) {
  Module launcher(launcherPath);
  ASSERT_NE(launcher.handle, nullptr);
  for (int size : {16, 32, 48, 256}) {
    HANDLE icon = LoadImageW(launcher.handle, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0);
    EXPECT_NE(icon, nullptr) << "no " << size << " px icon";
    // Loaded without LR_SHARED, so the icon belongs to the test.
    if (icon) DestroyIcon(static_cast<HICON>(icon));
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count < 2) {
    std::fprintf(stderr, "usage: launcher_resources_test QorLauncher.exe\n");
    return 2;
  }
  // The path is the last argument because the raw command line still holds any gtest flags: with
  // one flag before it, count is 3 and the path is wide[2].
  launcherPath = wide[count - 1];
  LocalFree(wide);
  return RUN_ALL_TESTS();
}
