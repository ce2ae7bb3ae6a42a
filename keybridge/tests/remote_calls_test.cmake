# The calls of keybridge_remote (TOOL; under EMULATOR when set), one row each
# (testing/tool_calls.cmake), in a fresh virtual box under WORK whose input
# device is a plain file: what the tool prints, its exit code, and what it
# wrote into the device. A refused call must have written nothing at all.
#
# Row: the harness's options, and
#      [DEVICE EMPTY | NONE | <type:code:value>...]   (default: EMPTY)
#      [ROOT_WITHOUT_DEVICE]
include(${CMAKE_CURRENT_LIST_DIR}/../../testing/tool_calls.cmake)
set(usage "usage: keybridge_remote KEY[:N]...\n")
set(usage_first "^usage: keybridge_remote KEY\\[:N\\]\\.\\.\\.\n")
set(root ${WORK}/root)
set(device ${root}/dev/input/event0)
set(ENV{STB_ROOT} ${root})

# The records of the device file as "type:code:value" words; the record size
# follows from the count (16 bytes on a 32-bit box, 24 on a 64-bit PC).
function(read_records file count out)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  set(words "")
  if(count GREATER 0)
    math(EXPR size "${digits} / 2 / ${count}")
    math(EXPR whole "${size} * ${count} * 2")
    if(NOT (size EQUAL 16 OR size EQUAL 24) OR NOT whole EQUAL digits)
      set(${out} "not ${count} whole records: ${digits} hex digits" PARENT_SCOPE)
      return()
    endif()
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      # type (2 bytes), code (2), value (4), little-endian, at the record's end
      math(EXPR at "(${i} * ${size} + ${size} - 8) * 2")
      set(fields "")
      foreach(field 0:2 2:2 4:4)
        string(REPLACE ":" ";" field "${field}")
        list(GET field 0 offset)
        list(GET field 1 bytes)
        set(be "")
        math(EXPR top "${bytes} - 1")
        foreach(b RANGE ${top})
          math(EXPR pos "${at} + (${offset} + ${b}) * 2")
          string(SUBSTRING "${hex}" ${pos} 2 byte)
          set(be "${byte}${be}")
        endforeach()
        math(EXPR value "0x${be}")
        list(APPEND fields ${value})
      endforeach()
      list(JOIN fields ":" word)
      list(APPEND words ${word})
    endforeach()
  elseif(digits GREATER 0)
    set(words "${digits} hex digits")
  endif()
  set(${out} "${words}" PARENT_SCOPE)
endfunction()

# A row's check of the device: NONE, or the records it must hold.
function(device_holds)
  if(ARGN STREQUAL "NONE")
    if(EXISTS ${device})
      string(APPEND wrong "  the device was created\n")
    endif()
  else()
    set(expected "${ARGN}")
    list(LENGTH expected count)
    read_records(${device} ${count} got)
    if(NOT got STREQUAL expected)
      string(APPEND wrong "  the device holds [${got}], expected [${expected}]\n")
    endif()
  endif()
  set(wrong "${wrong}" PARENT_SCOPE)
endfunction()

function(call)
  cmake_parse_arguments(PARSE_ARGV 0 row "ROOT_WITHOUT_DEVICE" "" "DEVICE")
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/dev/input)
  if(NOT row_ROOT_WITHOUT_DEVICE)
    file(WRITE ${device} "")
  endif()
  if(row_DEVICE STREQUAL "EMPTY")
    set(row_DEVICE "")
  endif()
  stb_tool_call(${row_UNPARSED_ARGUMENTS} CHECK device_holds ${row_DEVICE})
endfunction()

# EV_KEY is 1 (value 1 press, 2 autorepeat, 0 release), EV_SYN 0 (SYN_REPORT 0).
set(syn 0:0:0)
call(NAME "help" ARGS --help EXIT 0 OUT_MATCHES "${usage_first}")
call(NAME "short help" ARGS -h EXIT 0 OUT_MATCHES "${usage_first}")
call(NAME "help after a key" ARGS ENTER --help EXIT 0 OUT_MATCHES "${usage_first}")
call(NAME "version" ARGS --version EXIT 0 OUT_IS "keybridge_remote 1.0.0\n")
call(NAME "no key" EXIT 2 ERR_HAS "keybridge_remote: no key given\n${usage}")
call(NAME "wrong option" ARGS --keys EXIT 2 ERR_HAS "keybridge_remote: unknown option: --keys\n${usage}")
call(NAME "standard input is no key" ARGS - EXIT 2 ERR_HAS "keybridge_remote: unknown option: -\n")
call(NAME "wrong key" ARGS NOPE EXIT 2 ERR_HAS "keybridge_remote: unknown key: NOPE\n${usage}")
call(NAME "key with its KEY_ prefix" ARGS KEY_ENTER EXIT 2 ERR_HAS "keybridge_remote: unknown key: KEY_ENTER\n")
call(NAME "lower-case key" ARGS enter EXIT 2 ERR_HAS "keybridge_remote: unknown key: enter\n")
call(NAME "wrong key after a good one" ARGS ENTER NOPE EXIT 2 ERR_HAS "keybridge_remote: unknown key: NOPE\n")
foreach(count abc "" -1 +1 1e3 3x " 3" 0x10 1001 18446744073709551616)
  call(NAME "count '${count}'" ARGS "ENTER:${count}" EXIT 2
       ERR_HAS "keybridge_remote: autorepeat count of ENTER is not a number from 0 to 1000: ${count}\n${usage}")
endforeach()
call(NAME "bad count after a good key" ARGS UP "ENTER:2:2" EXIT 2
     ERR_HAS "keybridge_remote: autorepeat count of ENTER is not a number from 0 to 1000: 2:2\n")
call(NAME "no device" ARGS ENTER EXIT 1 ROOT_WITHOUT_DEVICE DEVICE NONE
     ERR_HAS "keybridge_remote: cannot open ${WORK}/root/dev/input/event0: No such file or directory\n")
call(NAME "tap and hold" ARGS ENTER UP:2 KP6:0 EXIT 0
     OUT_IS "keybridge_remote: KEY_ENTER tapped\nkeybridge_remote: KEY_UP held for 2 autorepeats\nkeybridge_remote: KEY_KP6 tapped\n"
     DEVICE 1:28:1 ${syn} 1:28:0 ${syn}
            1:103:1 ${syn} 1:103:2 ${syn} 1:103:2 ${syn} 1:103:0 ${syn}
            1:77:1 ${syn} 1:77:0 ${syn})
set(longest 1:28:1 ${syn})
foreach(i RANGE 1 1000)
  list(APPEND longest 1:28:2 ${syn})
endforeach()
call(NAME "the longest hold" ARGS ENTER:1000 EXIT 0 OUT_IS "keybridge_remote: KEY_ENTER held for 1000 autorepeats\n"
     DEVICE ${longest} 1:28:0 ${syn})
stb_tool_calls_end()
