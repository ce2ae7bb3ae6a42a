# Runs the virtual-box tool TOOL (with ARGS, ';'-separated; under EMULATOR,
# '|'-separated, when that is set) without a sandbox
# root, and with STB_ROOT naming this machine's own root: each time it must
# refuse before touching a device, with exit code 2, a message naming
# STB_ROOT and nothing on standard output.
separate_arguments(args UNIX_COMMAND "${ARGS}")
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
foreach(setting "--unset=STB_ROOT" "STB_ROOT=" "STB_ROOT=/" "STB_ROOT=//")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${setting} ${EMULATOR} ${TOOL} ${args}
                  INPUT_FILE /dev/null RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 20)
  if(NOT rc STREQUAL "2")
    message(FATAL_ERROR "${TOOL} with ${setting}: exit ${rc}, expected the refusal (2)\n${out}${err}")
  endif()
  if(NOT err MATCHES "STB_ROOT" OR NOT err MATCHES "refusing")
    message(FATAL_ERROR "${TOOL} with ${setting}: no refusal message naming STB_ROOT:\n${err}")
  endif()
  if(NOT out STREQUAL "")
    message(FATAL_ERROR "${TOOL} with ${setting}: went on to work:\n${out}")
  endif()
endforeach()
message(STATUS "${TOOL}: refuses to run without a sandbox root")
