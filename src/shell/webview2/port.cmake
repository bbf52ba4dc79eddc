# The real web view port over the WebView2 loader linked into the program (webview2_port.h), what
# it does with the view's events (webview2_events.h) and the pure rules of what the view serves and
# may reach (webview2_page.h). Windows only; needs qor_assets (the page).
include(${PROJECT_SOURCE_DIR}/cmake/WebView2Sdk.cmake)

# What the MSVC-built loader needs of a C runtime and mingw-w64's lacks (loader_msvc_runtime.h).
add_library(qor_webview2_msvc_runtime STATIC ${CMAKE_CURRENT_LIST_DIR}/loader_msvc_runtime.cc)
target_include_directories(qor_webview2_msvc_runtime PUBLIC ${PROJECT_SOURCE_DIR}/src)

add_library(qor_webview2_port STATIC
  ${CMAKE_CURRENT_LIST_DIR}/webview2_events.cc
  ${CMAKE_CURRENT_LIST_DIR}/webview2_page.cc
  ${CMAKE_CURRENT_LIST_DIR}/webview2_port.cc
)
target_include_directories(qor_webview2_port PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qor_webview2_port
  PUBLIC qor_base qor_assets
  PRIVATE qor::webview2_sdk qor::webview2_loader ole32 shlwapi)
