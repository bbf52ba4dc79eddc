# The libraries of the Windows build that do not come from the mingw-w64 tree: nlohmann-json's
# headers (Debian's, which fit every target) and GoogleTest built from Debian's sources with the
# same toolchain as the code it tests.

# The header folder is reached through a folder of its own, so that the build machine's
# /usr/include, whose C library headers are not mingw-w64's, is never on the include path.
find_path(QOR_NLOHMANN_JSON_HEADERS nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          NO_DEFAULT_PATH REQUIRED)
set(_qor_json_include ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${_qor_json_include})
file(CREATE_LINK ${QOR_NLOHMANN_JSON_HEADERS}/nlohmann ${_qor_json_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_qor_json_include})

# Debian's package googletest ships the sources of both GoogleTest and GoogleMock.
set(QOR_GOOGLETEST_SOURCES /usr/src/googletest CACHE PATH "GoogleTest's sources")

# Ed25519 verification comes from Debian's mingw-w64 libgcrypt (LGPL-2.1), linked statically
# into every program, as qor::gcrypt: the player's QorLauncher.exe is one file, which relocation
# copies and self-update swaps alone, and no DLL beside it can be locked by a running launcher or
# fall behind the headers the exe was built against. Their licence and the kit to relink them go
# with the operators' package (scripts/package-windows, docs/windows.md).
find_path(QOR_GCRYPT_INCLUDE gcrypt.h REQUIRED)
find_library(QOR_GCRYPT_STATIC_LIBRARY NAMES libgcrypt.a REQUIRED)
find_library(QOR_GPG_ERROR_STATIC_LIBRARY NAMES libgpg-error.a REQUIRED)
add_library(qor::gcrypt INTERFACE IMPORTED)
set_target_properties(qor::gcrypt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QOR_GCRYPT_INCLUDE}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${QOR_GCRYPT_INCLUDE}
  # libgpg-error's sockets, and what libgcrypt gathers its entropy from on Windows.
  INTERFACE_LINK_LIBRARIES "${QOR_GCRYPT_STATIC_LIBRARY};${QOR_GPG_ERROR_STATIC_LIBRARY};ws2_32;advapi32;user32")
