# Runs the Windows qor-seal.exe under Wine as a build script would: a record piped in and sealed,
# the text opened again from the command line, and a wrong label refused with its exit status.
# Invoked by CTest as: cmake -DSEAL=<qor-seal.exe> -DWINE=<wine> -DWORK=<folder> -P this file.
set(record [[{"host":"game.example.net","login":7000,"game":7100,"api":"https://api.example"}]])
set(label "another-label-of-24-byte")
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/record.json "${record}")

execute_process(COMMAND ${WINE} ${SEAL} --label ${label} INPUT_FILE ${WORK}/record.json
                OUTPUT_VARIABLE sealed ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "sealing failed (${status}): ${err}")
endif()
string(STRIP "${sealed}" sealed)
if(NOT sealed MATCHES "^[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "the sealed text is not base64url: '${sealed}'")
endif()

execute_process(COMMAND ${WINE} ${SEAL} --open ${sealed} --label ${label}
                OUTPUT_VARIABLE opened ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT opened STREQUAL "${record}\n")
  message(FATAL_ERROR "opening gave (${status}) '${opened}', '${err}'")
endif()

execute_process(COMMAND ${WINE} ${SEAL} --open ${sealed}
                OUTPUT_VARIABLE opened ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 1 OR NOT opened STREQUAL "" OR NOT err STREQUAL "qor-seal: endpoint: invalid blob\n")
  message(FATAL_ERROR "a wrong label gave (${status}) '${opened}', '${err}'")
endif()
