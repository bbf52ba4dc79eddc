# Embeds a folder of files into a target as a table of {path, MIME type, bytes}.
#
# qor_embed_assets(<target> <folder>) adds a generated source file to <target> that defines
# qor::shell::detail::kEmbeddedAssets (see src/shell/assets.h). The file list is globbed with
# CONFIGURE_DEPENDS, so adding or removing a file re-runs CMake, and the generated file depends
# on every listed file, so changing one rebuilds it.

function(qor_embed_assets target folder)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_assets.cmake)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  # Hidden files (editor and tool droppings) are not part of the page.
  list(FILTER files EXCLUDE REGEX "/\\.[^/]*$")
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.txt)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.cc)
  file(CONFIGURE OUTPUT ${listing} CONTENT "${files}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DASSET_FOLDER=${folder} -DASSET_LIST=${listing} -DOUTPUT=${output}
            -P ${script}
    DEPENDS ${files} ${listing} ${script}
    COMMENT "Embedding the files of ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
