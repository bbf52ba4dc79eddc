# Runs qor-publish.exe under Wine as an operator on Windows types it: folders named with "\" and a
# drive letter (Wine's Z: is the Unix root), an accented release folder. The manifest must land
# where --out names it and list the files by their "/"-separated paths, and the chunk list of the
# large file must land beside it (in "chunks/"), not in the working folder.
# Invoked by CTest as: cmake -DPUBLISH=<qor-publish.exe> -DWINE=<wine> -DWORK=<folder> -P this file.
set(release "${WORK}/Lançamento")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY "${release}/files/dados")
file(WRITE "${release}/files/dados/mapa.txt" "mapa")
# 8 MiB and more get a chunk list: 2^23 bytes, from a line doubled 18 times.
set(large "0123456789abcdef0123456789abcdef")
foreach(i RANGE 1 18)
  string(APPEND large "${large}")
endforeach()
file(WRITE "${release}/files/dados/grande.pak" "${large}")
string(REPLACE "/" "\\" windows_release "Z:${release}")

execute_process(COMMAND ${WINE} ${PUBLISH} --root "${windows_release}\\files" --version 1.0
                        --out "${windows_release}\\manifest.json"
                WORKING_DIRECTORY ${WORK}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "qor-publish.exe failed (${status}): ${out} ${err}")
endif()
if(NOT EXISTS "${release}/manifest.json")
  message(FATAL_ERROR "no manifest at ${release}/manifest.json: ${out} ${err}")
endif()
file(READ "${release}/manifest.json" manifest)
if(NOT manifest MATCHES "\"path\":\"dados/mapa.txt\",\"size\":4,")
  message(FATAL_ERROR "the manifest does not list dados/mapa.txt: ${manifest}")
endif()
if(NOT EXISTS "${release}/chunks/dados/grande.pak.json" OR EXISTS "${WORK}/chunks")
  message(FATAL_ERROR "the chunk list is not beside the manifest: ${out} ${err}")
endif()
