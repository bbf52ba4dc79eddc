# The web view's SDK for the Windows build: its header, as the imported target
# qor::webview2_sdk, and WebView2Loader.dll, which the programs load at run time (never link).
# Nothing of it is kept in the repository: scripts/fetch-webview2 restores the pinned package
# into QOR_WEBVIEW2_SDK when the header is not there yet.
if(NOT WIN32)
  return()
endif()
if(TARGET qor::webview2_sdk)
  return()
endif()

set(QOR_WEBVIEW2_SDK ${CMAKE_BINARY_DIR}/webview2-sdk CACHE PATH
    "Folder holding WebView2.h and WebView2Loader.dll (filled by scripts/fetch-webview2)")

set(_qor_webview2_fetch ${PROJECT_SOURCE_DIR}/scripts/fetch-webview2)
# The version the script pins; a folder fetched at another one is fetched again (and a change
# of the script configures the build again).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qor_webview2_fetch})
file(STRINGS ${_qor_webview2_fetch} _qor_webview2_pinned REGEX "^version=" LIMIT_COUNT 1)
string(REPLACE "version=" "" _qor_webview2_pinned "${_qor_webview2_pinned}")
set(_qor_webview2_present "")
if(EXISTS ${QOR_WEBVIEW2_SDK}/VERSION)
  file(STRINGS ${QOR_WEBVIEW2_SDK}/VERSION _qor_webview2_present LIMIT_COUNT 1)
endif()
if(NOT EXISTS ${QOR_WEBVIEW2_SDK}/WebView2.h OR NOT EXISTS ${QOR_WEBVIEW2_SDK}/WebView2Loader.dll
   OR NOT _qor_webview2_present STREQUAL _qor_webview2_pinned)
  message(STATUS "Fetching the WebView2 SDK into ${QOR_WEBVIEW2_SDK}")
  execute_process(COMMAND bash ${_qor_webview2_fetch} ${QOR_WEBVIEW2_SDK}
                  RESULT_VARIABLE _qor_webview2_fetched)
  if(NOT _qor_webview2_fetched EQUAL 0 OR NOT EXISTS ${QOR_WEBVIEW2_SDK}/WebView2.h)
    message(FATAL_ERROR "The WebView2 SDK could not be fetched. Run\n"
                        "  scripts/fetch-webview2 ${QOR_WEBVIEW2_SDK}\n"
                        "and configure again.")
  endif()
endif()

# The header includes "EventToken.h", which mingw-w64 spells eventtoken.h: on a case-sensitive
# file system a one-line header of the other spelling stands in for it.
set(_qor_webview2_shim ${CMAKE_BINARY_DIR}/webview2-shim)
file(CONFIGURE OUTPUT ${_qor_webview2_shim}/EventToken.h
     CONTENT "#pragma once\n#include <eventtoken.h>\n")

# The SDK's header is written for another compiler (its MSVC pragmas are unknown to GCC): as a
# system header its warnings do not fail a -Werror build, while our own code keeps every warning.
add_library(qor::webview2_sdk INTERFACE IMPORTED GLOBAL)
set_target_properties(qor::webview2_sdk PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${QOR_WEBVIEW2_SDK};${_qor_webview2_shim}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${QOR_WEBVIEW2_SDK};${_qor_webview2_shim}")
set(QOR_WEBVIEW2_LOADER ${QOR_WEBVIEW2_SDK}/WebView2Loader.dll)

# The loader lies beside every program of the build folder, its tests' included, as it lies
# beside the shipped exe (the programs load it by its full path there).
foreach(_qor_webview2_folder ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/tests)
  file(COPY ${QOR_WEBVIEW2_LOADER} DESTINATION ${_qor_webview2_folder})
endforeach()
