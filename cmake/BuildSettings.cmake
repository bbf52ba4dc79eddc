# Build settings: values fixed at build time and compiled into the programs.

# The sealed endpoint text. Empty means a development build, which reads QorLauncher.dev.json.
set(QOR_SEALED_ENDPOINT "" CACHE STRING "Sealed endpoint text (empty: development build)")

# The 24-byte label whose SHA-256 digest is the key of the sealed endpoint text.
set(QOR_ENDPOINT_LABEL "qor-veyl-endpoint-seal-1" CACHE STRING "24 ASCII bytes; its SHA-256 is the endpoint key")

string(LENGTH "${QOR_ENDPOINT_LABEL}" _qor_label_length)
if(NOT _qor_label_length EQUAL 24)
  message(FATAL_ERROR "QOR_ENDPOINT_LABEL must be exactly 24 ASCII bytes, got ${_qor_label_length}")
endif()
if(NOT QOR_ENDPOINT_LABEL MATCHES "^[ -~]+$")
  message(FATAL_ERROR "QOR_ENDPOINT_LABEL must be printable ASCII")
endif()
if(NOT QOR_SEALED_ENDPOINT MATCHES "^[A-Za-z0-9_-]*$")
  message(FATAL_ERROR "QOR_SEALED_ENDPOINT must be unpadded base64url text")
endif()

# The release label shown in the launcher's banner; empty marks a development build.
set(QOR_BUILD_LABEL "" CACHE STRING "Build label (empty: dev)")

# The fixed argument the game executable is started with: 22 printable ASCII characters.
set(QOR_LAUNCH_TOKEN "qor-veyl-launch-0001xz" CACHE STRING "Launch token for the game (22 printable ASCII)")
string(LENGTH "${QOR_LAUNCH_TOKEN}" _qor_token_length)
if(NOT _qor_token_length EQUAL 22 OR NOT QOR_LAUNCH_TOKEN MATCHES "^[!-~]+$")
  message(FATAL_ERROR "QOR_LAUNCH_TOKEN must be exactly 22 printable ASCII characters without blanks")
endif()

# The release key: base64 of the Ed25519 public key that manifests must be signed with (printed
# by qor-publish --new-key). Empty: updates are taken without a signature.
set(QOR_RELEASE_KEY "" CACHE STRING "Release key, base64 of 32 bytes (empty: manifests are not checked)")
# 32 bytes are 43 characters and one "="; the last character carries 2 unused bits, left zero.
string(LENGTH "${QOR_RELEASE_KEY}" _qor_release_key_length)
if(NOT QOR_RELEASE_KEY STREQUAL "" AND
   (NOT _qor_release_key_length EQUAL 44 OR NOT QOR_RELEASE_KEY MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$"))
  message(FATAL_ERROR "QOR_RELEASE_KEY must be base64 of 32 bytes (44 characters), as qor-publish --new-key prints it")
endif()

# Escapes a value for use inside a C++ string literal.
function(qor_c_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

qor_c_string(QOR_SEALED_ENDPOINT_C "${QOR_SEALED_ENDPOINT}")
qor_c_string(QOR_ENDPOINT_LABEL_C "${QOR_ENDPOINT_LABEL}")
qor_c_string(QOR_BUILD_LABEL_C "${QOR_BUILD_LABEL}")
qor_c_string(QOR_LAUNCH_TOKEN_C "${QOR_LAUNCH_TOKEN}")
qor_c_string(QOR_RELEASE_KEY_C "${QOR_RELEASE_KEY}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/qor/build_settings.h @ONLY)
add_library(qor_build_settings INTERFACE)
target_include_directories(qor_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
