# csvc_dump on a store file of known content: a plain one-entry file (below
# 16 bytes nothing is enciphered), then the same file with a broken CRC.
# A cross build runs the tool under its emulator ('|'-separated).
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# self, INUSE, port 80, http, NVM; host "abcdefghij"; its CRC is 0xb2e362ac
set(good "0000000f" "b2e362ac" "41280011" "6162636465666768696a00" "00")
set(bad "0000000f" "b2e362ad" "41280011" "6162636465666768696a00" "00")
foreach(name good bad)
  string(JOIN "" hex ${${name}})
  # CMake writes binary only through configure-free means: use printf.
  string(REGEX REPLACE "(..)" "\\\\x\\1" fmt "${hex}")
  execute_process(COMMAND printf "${fmt}" OUTPUT_FILE ${WORK}/${name}.dat)
endforeach()

execute_process(COMMAND ${EMULATOR} ${TOOL} ${WORK}/good.dat OUTPUT_VARIABLE out RESULT_VARIABLE rc)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "csvc_dump failed on a good file")
endif()
foreach(want "raw length 15" "CRC holds" "self +http +80 +abcdefghij +NVM\n" "1 entry")
  if(NOT out MATCHES "${want}")
    message(FATAL_ERROR "csvc_dump output lacks '${want}'")
  endif()
endforeach()

execute_process(COMMAND ${EMULATOR} ${TOOL} ${WORK}/bad.dat OUTPUT_VARIABLE out RESULT_VARIABLE rc)
message("${out}")
if(rc EQUAL 0 OR NOT out MATCHES "CRC does not hold")
  message(FATAL_ERROR "csvc_dump accepted a wrong CRC")
endif()
