# The web view's SDK for the Windows build: its header, as the imported target
# qor::webview2_sdk, and its static loader library, as qor::webview2_loader, linked into the
# programs so that no loader DLL has to lie beside them (docs/windows.md says why).
# Nothing of it is kept in the repository: scripts/fetch-webview2 restores the pinned package
# into QOR_WEBVIEW2_SDK when the header or the library is not there yet.
if(NOT WIN32)
  return()
endif()
if(TARGET qor::webview2_sdk)
  return()
endif()

set(QOR_WEBVIEW2_SDK ${CMAKE_BINARY_DIR}/webview2-sdk CACHE PATH
    "Folder holding WebView2.h and WebView2LoaderStatic.lib (filled by scripts/fetch-webview2)")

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
if(NOT EXISTS ${QOR_WEBVIEW2_SDK}/WebView2.h
   OR NOT EXISTS ${QOR_WEBVIEW2_SDK}/WebView2LoaderStatic.lib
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

# The loader library is built by MSVC, and the build links a copy of it made fit for GNU ld,
# remade when the SDK changes:
# - its objects ask, in their linker directives, for MSVC's default libraries and run-time checks
#   (/DEFAULTLIB, /FAILIFMISMATCH), which GNU ld cannot read and warns about on every link: the
#   copy goes without them (the libraries they name are linked explicitly below), and without
#   MSVC's debugging records, which GNU ld does not use;
# - they define the interfaces' IIDs the header also defines in our code, as COMDATs GNU ld
#   does not merge with GCC's: in the copy they are the objects' own (the same constants).
set(_qor_webview2_archive ${CMAKE_BINARY_DIR}/webview2-loader/libWebView2LoaderStatic.a)
set(_qor_webview2_lib ${QOR_WEBVIEW2_SDK}/WebView2LoaderStatic.lib)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qor_webview2_lib})
if(NOT EXISTS ${_qor_webview2_archive} OR ${_qor_webview2_lib} IS_NEWER_THAN ${_qor_webview2_archive})
  set(_qor_webview2_work ${CMAKE_BINARY_DIR}/webview2-loader/objects)
  file(REMOVE_RECURSE ${_qor_webview2_work})
  file(MAKE_DIRECTORY ${_qor_webview2_work})
  execute_process(COMMAND ${CMAKE_AR} t ${_qor_webview2_lib}
                  OUTPUT_VARIABLE _qor_webview2_members RESULT_VARIABLE _qor_webview2_failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" _qor_webview2_members "${_qor_webview2_members}")
  # The members carry the folders of the machine they were built on: they are taken out into
  # those folders, then copied flat without their directives.
  foreach(_qor_member IN LISTS _qor_webview2_members)
    get_filename_component(_qor_member_folder ${_qor_member} DIRECTORY)
    file(MAKE_DIRECTORY ${_qor_webview2_work}/${_qor_member_folder})
  endforeach()
  execute_process(COMMAND ${CMAKE_AR} x ${_qor_webview2_lib}
                  WORKING_DIRECTORY ${_qor_webview2_work} RESULT_VARIABLE _qor_failed)
  if(NOT _qor_failed EQUAL 0)
    set(_qor_webview2_failed ${_qor_failed})
  endif()
  set(_qor_webview2_objects "")
  foreach(_qor_member IN LISTS _qor_webview2_members)
    get_filename_component(_qor_member_name ${_qor_member} NAME)
    execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.drectve
                            --remove-section=.debug$S --remove-section=.debug$T
                            --wildcard --localize-symbol=IID_* ${_qor_webview2_work}/${_qor_member}
                            ${_qor_webview2_work}/${_qor_member_name}
                    RESULT_VARIABLE _qor_failed)
    if(NOT _qor_failed EQUAL 0)
      set(_qor_webview2_failed ${_qor_failed})
    endif()
    list(APPEND _qor_webview2_objects ${_qor_member_name})
  endforeach()
  if(NOT _qor_webview2_failed EQUAL 0 OR NOT _qor_webview2_objects)
    message(FATAL_ERROR "Could not read the objects of ${_qor_webview2_lib}")
  endif()
  file(REMOVE ${_qor_webview2_archive})
  execute_process(COMMAND ${CMAKE_AR} rcs ${_qor_webview2_archive} ${_qor_webview2_objects}
                  WORKING_DIRECTORY ${_qor_webview2_work} RESULT_VARIABLE _qor_webview2_failed)
  file(REMOVE_RECURSE ${_qor_webview2_work})
  if(NOT _qor_webview2_failed EQUAL 0)
    message(FATAL_ERROR "Could not make ${_qor_webview2_archive}")
  endif()
endif()

# The loader's entry points (CreateCoreWebView2EnvironmentWithOptions and the others), with what
# it needs: the few MSVC run-time helpers mingw-w64 lacks (qor_webview2_msvc_runtime, made in
# src/shell/webview2/port.cmake) and the system's libraries its directives named.
add_library(qor::webview2_loader STATIC IMPORTED GLOBAL)
set_target_properties(qor::webview2_loader PROPERTIES
  IMPORTED_LOCATION ${_qor_webview2_archive}
  INTERFACE_LINK_LIBRARIES "qor_webview2_msvc_runtime;advapi32;ole32;uuid")
