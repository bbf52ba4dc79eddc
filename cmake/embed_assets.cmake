# Writes a C++ source file holding the bytes of every file in ASSET_LIST (a CMake list stored
# in a file), keyed by its path relative to ASSET_FOLDER. Run by qor_embed_assets with
# cmake -P at build time; the output is only touched when its content changes.

foreach(variable ASSET_FOLDER ASSET_LIST OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "embed_assets.cmake needs -D${variable}=...")
  endif()
endforeach()

# The Content-Type a browser needs for each kind of file; a module script must be JavaScript.
function(asset_mime out path)
  string(TOLOWER "${path}" lower)
  get_filename_component(extension "${lower}" LAST_EXT)
  set(types
    ".html=text/html\; charset=utf-8"
    ".js=text/javascript\; charset=utf-8"
    ".css=text/css\; charset=utf-8"
    ".svg=image/svg+xml"
    ".png=image/png"
    ".woff2=font/woff2"
    ".json=application/json"
    ".ico=image/x-icon")
  foreach(entry ${types})
    string(FIND "${entry}" "=" split)
    string(SUBSTRING "${entry}" 0 ${split} known)
    if(extension STREQUAL known)
      math(EXPR start "${split} + 1")
      string(SUBSTRING "${entry}" ${start} -1 mime)
      set(${out} "${mime}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "application/octet-stream" PARENT_SCOPE)
endfunction()

# A C++ string literal for a text (paths and MIME types are printable ASCII in practice; any
# quote or backslash is escaped all the same).
function(c_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# 64 hexadecimal digits: one line of 32 bytes in the generated file.
string(REPEAT "[0-9a-f]" 64 line_of_digits)

file(READ "${ASSET_LIST}" files)
list(SORT files)

set(arrays "")
set(table "")
set(index 0)
foreach(file ${files})
  file(RELATIVE_PATH relative "${ASSET_FOLDER}" "${file}")
  asset_mime(mime "${relative}")
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Every byte as a \xNN escape inside string literals of 32 bytes a line; adjacent literals
  # join, and an escape followed by another backslash cannot run into the next byte.
  string(REGEX REPLACE "(${line_of_digits})" "\\1\"\n    \"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(APPEND arrays "// ${relative}\nconst char kAsset${index}[] =\n    \"${hex}\";\n")
  c_string(path_literal "${relative}")
  c_string(mime_literal "${mime}")
  string(APPEND table
    "    {${path_literal}, ${mime_literal}, std::string_view(kAsset${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  set(table "")
endif()

set(content "// Generated from ${ASSET_FOLDER} by cmake/embed_assets.cmake. Do not edit.
#include <cstddef>
#include <span>
#include <string_view>

#include \"shell/assets.h\"

namespace qor::shell::detail {
namespace {

${arrays}
constexpr Asset kTable[] = {
${table}    {{}, {}, {}},  // keeps the array non-empty; not part of the span
};

}  // namespace

const std::span<const Asset> kEmbeddedAssets(kTable, std::size(kTable) - 1);

}  // namespace qor::shell::detail
")

file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
