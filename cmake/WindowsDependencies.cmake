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

# Ed25519 verification comes from Debian's mingw-w64 libgcrypt, linked as its DLL (LGPL-2.1): the
# DLL and the one it needs lie beside every program of the build folder, its tests' included, as
# they lie beside the shipped exe.
foreach(_qor_dll libgcrypt-20.dll libgpg-error-0.dll)
  find_file(_qor_dll_path_${_qor_dll} ${_qor_dll} PATH_SUFFIXES bin REQUIRED)
  foreach(_qor_dll_folder ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/tests)
    file(COPY ${_qor_dll_path_${_qor_dll}} DESTINATION ${_qor_dll_folder})
  endforeach()
endforeach()
