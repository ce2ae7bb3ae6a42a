# The calls of csvc_dump (TOOL; under EMULATOR, '|'-separated, when set), one
# row each, on store files of known content written under WORK: what the tool
# prints and its exit code.
#
# Row: NAME <what> ARGS <arguments...> [STDIN <file>] [ROOT <dir>] EXIT <code>
#      [OUT_IS <text> | OUT_HAS <text>...] [ERR_IS <text> | ERR_HAS <text>...]
#      (no OUT/ERR: empty)
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# Store files: a plain one-entry file (below 16 bytes nothing is enciphered),
# the same with a broken CRC, one whose header announces more than it holds,
# and one too short for a header. The entry: self, INUSE, port 80, http, NVM;
# host "abcdefghij"; its CRC is 0xb2e362ac.
set(good "0000000f" "b2e362ac" "41280011" "6162636465666768696a00" "00")
set(bad_crc "0000000f" "b2e362ad" "41280011" "6162636465666768696a00" "00")
set(cut "00000040" "b2e362ac" "41280011")
set(short "0000000f")
foreach(name good bad_crc cut short)
  string(JOIN "" hex ${${name}})
  string(REGEX REPLACE "(..)" "\\\\x\\1" fmt "${hex}")
  execute_process(COMMAND printf "${fmt}" OUTPUT_FILE ${WORK}/${name}.dat)
endforeach()
# The box's store where the tool looks without FILE.
file(MAKE_DIRECTORY ${WORK}/root/data/data/com.example.quorel)
file(COPY_FILE ${WORK}/good.dat ${WORK}/root/data/data/com.example.quorel/csvc.dat)

set(usage "usage: csvc_dump [FILE]\n")
set(entry "  self         http      80  abcdefghij                          NVM\n")

function(call)
  cmake_parse_arguments(PARSE_ARGV 0 row "" "NAME;EXIT;STDIN;ROOT;OUT_IS;ERR_IS" "ARGS;OUT_HAS;ERR_HAS")
  if(NOT row_STDIN)
    set(row_STDIN /dev/null)
  endif()
  if(NOT row_ROOT)
    set(row_ROOT ${WORK}/no-root)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env STB_ROOT=${row_ROOT} ${EMULATOR} ${TOOL} ${row_ARGS}
                  INPUT_FILE ${row_STDIN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
  set(wrong "")
  if(NOT rc STREQUAL row_EXIT)
    string(APPEND wrong "  exit ${rc}, expected ${row_EXIT}\n")
  endif()
  foreach(stream out err)
    string(TOUPPER ${stream} key)
    if(DEFINED row_${key}_IS)
      if(NOT ${stream} STREQUAL row_${key}_IS)
        string(APPEND wrong "  std${stream} is not \"${row_${key}_IS}\"\n")
      endif()
    elseif(DEFINED row_${key}_HAS)
      foreach(text IN LISTS row_${key}_HAS)
        string(FIND "${${stream}}" "${text}" at)
        if(at LESS 0)
          string(APPEND wrong "  std${stream} lacks \"${text}\"\n")
        endif()
      endforeach()
    elseif(NOT ${stream} STREQUAL "")
      string(APPEND wrong "  std${stream} is not empty\n")
    endif()
  endforeach()
  if(wrong)
    message(SEND_ERROR "csvc_dump ${row_NAME} (${row_ARGS}):\n${wrong}--- stdout\n${out}--- stderr\n${err}")
  else()
    message(STATUS "ok: ${row_NAME}")
  endif()
endfunction()

call(NAME "help" ARGS --help EXIT 0 OUT_HAS "${usage}")
call(NAME "short help" ARGS -h EXIT 0 OUT_HAS "${usage}")
call(NAME "help after a file" ARGS ${WORK}/good.dat --help EXIT 0 OUT_HAS "${usage}")
call(NAME "version" ARGS --version EXIT 0 OUT_IS "csvc_dump 1.0.0\n")
call(NAME "wrong option" ARGS --all EXIT 2 ERR_HAS "csvc_dump: unknown option: --all\n${usage}")
call(NAME "wrong option after a file" ARGS ${WORK}/good.dat -v EXIT 2 ERR_HAS "csvc_dump: unknown option: -v\n")
call(NAME "two files" ARGS ${WORK}/good.dat ${WORK}/bad_crc.dat EXIT 2
     ERR_HAS "csvc_dump: one store file at most: ${WORK}/bad_crc.dat\n${usage}")
call(NAME "missing file" ARGS ${WORK}/missing.dat EXIT 1
     ERR_IS "csvc_dump: cannot open ${WORK}/missing.dat: No such file or directory\n")
call(NAME "a directory" ARGS ${WORK} EXIT 1 ERR_HAS "csvc_dump: cannot read ${WORK}: Is a directory\n")
call(NAME "good file" ARGS ${WORK}/good.dat EXIT 0
     OUT_IS "${WORK}/good.dat: 24 bytes\n  compressed length 0, raw length 15, CRC 0xb2e362ac\n  CRC holds\n${entry}  1 entry\n")
call(NAME "standard input" ARGS - STDIN ${WORK}/good.dat EXIT 0
     OUT_HAS "standard input: 24 bytes\n" "  CRC holds\n" "${entry}")
call(NAME "the box's store" ROOT ${WORK}/root EXIT 0
     OUT_HAS "${WORK}/root/data/data/com.example.quorel/csvc.dat: 24 bytes\n" "${entry}")
call(NAME "broken CRC" ARGS ${WORK}/bad_crc.dat EXIT 1
     OUT_HAS "  CRC does not hold (content gives 0xb2e362ac): the library ignores this file\n" "${entry}"
     ERR_IS "csvc_dump: ${WORK}/bad_crc.dat: the CRC does not hold\n")
call(NAME "header beyond the file" ARGS ${WORK}/cut.dat EXIT 1
     OUT_HAS "raw length 64" ERR_IS "csvc_dump: ${WORK}/cut.dat: the header announces more than the file holds\n")
call(NAME "no header" ARGS - STDIN ${WORK}/short.dat EXIT 1
     OUT_HAS "too short for the 8-byte header"
     ERR_IS "csvc_dump: standard input: too short for the 8-byte header\n")
