# The table of a tool's calls, for cmake -P scripts: include() this file,
# write one stb_tool_call() row per call, and end with stb_tool_calls_end().
#
# Each row runs the tool once (TOOL, or the row's own TOOL, under EMULATOR when
# set: a list, or '|'-separated as a -D value carries it without splitting)
# with standard input from a file and standard output to a file under WORK,
# then checks what it did. A failed row is reported at once with what the tool
# printed; the end lists every failed row and fails the script.
#
# stb_tool_call(NAME <what> [TOOL <path>] [ARGS <arg>...] [STDIN <file>]
#               [ENV <var>=<value>...] EXIT <code>
#               [OUT_IS <text>] [OUT_HAS <text>...] [OUT_MATCHES <regex>]
#               [OUT_SIZE <bytes>] [OUT_SAME <file>] [SAVE_OUT <file>]
#               [ERR_IS <text>] [ERR_HAS <text>...] [ERR_MATCHES <regex>]
#               [CHECK <command> [<arg>...]])
#   ARGS      passed as they are, empty ones included (only an argument list
#             of one empty argument cannot be told from none)
#   STDIN     default /dev/null
#   ENV       for this call only, on top of the script's environment
#   *_IS      the whole stream; *_HAS each text somewhere in it; *_MATCHES a
#             regular expression; OUT_SIZE its length; OUT_SAME the bytes of a
#             file. A stream with none of these checks must stay empty.
#   SAVE_OUT  keeps standard output in <file> for later rows
#   CHECK     a check of the tool's own, run after the call as
#             <command>(<arg>...): it sees the call's rc, out and err and
#             appends each fault, one "  <fault>\n" line, to `wrong` in its
#             parent scope.
# Script-wide settings need no option: set(ENV{VAR} ...) reaches every row.

# A -P script starts with every policy unset; the functions below keep the
# policies of where they are defined.
cmake_policy(VERSION 3.20)
if(NOT DEFINED WORK)
  message(FATAL_ERROR "tool_calls.cmake: WORK (a scratch directory) is not set")
endif()
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
set_property(GLOBAL PROPERTY stb_tool_call_rows 0)
set_property(GLOBAL PROPERTY stb_tool_call_failed "")

function(stb_tool_call)
  cmake_parse_arguments(PARSE_ARGV 0 row ""
                        "NAME;TOOL;STDIN;EXIT;OUT_IS;OUT_MATCHES;OUT_SIZE;OUT_SAME;SAVE_OUT;ERR_IS;ERR_MATCHES"
                        "ARGS;ENV;OUT_HAS;ERR_HAS;CHECK")
  if(row_UNPARSED_ARGUMENTS OR NOT DEFINED row_NAME OR NOT DEFINED row_EXIT)
    message(FATAL_ERROR "stb_tool_call: a row needs NAME and EXIT, and takes no \"${row_UNPARSED_ARGUMENTS}\"")
  endif()
  if(NOT DEFINED row_TOOL)
    set(row_TOOL ${TOOL})
  endif()
  if(NOT row_STDIN)
    set(row_STDIN /dev/null)
  endif()
  if(row_SAVE_OUT)
    set(out_file ${row_SAVE_OUT})
  else()
    set(out_file ${WORK}/stb_tool_call.out)
  endif()
  get_filename_component(tool_name ${row_TOOL} NAME)
  get_filename_component(out_dir ${out_file} DIRECTORY)
  file(MAKE_DIRECTORY ${out_dir})

  # execute_process drops the empty elements of an expanded list: the command
  # is written out with each word quoted and evaluated instead.
  set(words "")
  if(row_ENV)
    list(APPEND words ${CMAKE_COMMAND} -E env ${row_ENV})
  endif()
  list(APPEND words ${EMULATOR} ${row_TOOL})
  set(command "")
  foreach(word IN LISTS words row_ARGS)
    string(APPEND command " [==[${word}]==]")
  endforeach()
  cmake_language(EVAL CODE "execute_process(COMMAND ${command} INPUT_FILE [==[${row_STDIN}]==]
                           OUTPUT_FILE [==[${out_file}]==] ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)")
  file(READ ${out_file} out)

  set(wrong "")
  if(NOT rc STREQUAL row_EXIT)
    string(APPEND wrong "  exit ${rc}, expected ${row_EXIT}\n")
  endif()
  foreach(stream out err)
    string(TOUPPER ${stream} key)
    set(checked FALSE)
    if(DEFINED row_${key}_IS)
      set(checked TRUE)
      if(NOT ${stream} STREQUAL row_${key}_IS)
        string(APPEND wrong "  std${stream} is not \"${row_${key}_IS}\"\n")
      endif()
    endif()
    if(DEFINED row_${key}_HAS)
      set(checked TRUE)
      foreach(text IN LISTS row_${key}_HAS)
        string(FIND "${${stream}}" "${text}" at)
        if(at LESS 0)
          string(APPEND wrong "  std${stream} lacks \"${text}\"\n")
        endif()
      endforeach()
    endif()
    if(DEFINED row_${key}_MATCHES)
      set(checked TRUE)
      if(NOT ${stream} MATCHES "${row_${key}_MATCHES}")
        string(APPEND wrong "  std${stream} does not match \"${row_${key}_MATCHES}\"\n")
      endif()
    endif()
    if(stream STREQUAL "out" AND DEFINED row_OUT_SIZE)
      set(checked TRUE)
      file(SIZE ${out_file} size)
      if(NOT size EQUAL row_OUT_SIZE)
        string(APPEND wrong "  stdout has ${size} bytes, expected ${row_OUT_SIZE}\n")
      endif()
    endif()
    if(stream STREQUAL "out" AND DEFINED row_OUT_SAME)
      set(checked TRUE)
      file(SHA256 ${out_file} got)
      file(SHA256 ${row_OUT_SAME} want)
      if(NOT got STREQUAL want)
        string(APPEND wrong "  stdout differs from ${row_OUT_SAME}\n")
      endif()
    endif()
    if(NOT checked AND NOT ${stream} STREQUAL "")
      string(APPEND wrong "  std${stream} is not empty\n")
    endif()
  endforeach()
  if(row_CHECK)
    list(POP_FRONT row_CHECK check)
    cmake_language(CALL ${check} ${row_CHECK})
  endif()

  get_property(rows GLOBAL PROPERTY stb_tool_call_rows)
  math(EXPR rows "${rows} + 1")
  set_property(GLOBAL PROPERTY stb_tool_call_rows ${rows})
  if(wrong)
    set(shown ${row_ENV})
    foreach(arg IN LISTS row_ARGS)
      if(arg STREQUAL "")
        set(arg "''")
      endif()
      list(APPEND shown "${arg}")
    endforeach()
    list(JOIN shown " " shown)
    message(SEND_ERROR "${tool_name} ${row_NAME} (${shown}):\n${wrong}--- stdout\n${out}--- stderr\n${err}")
    set_property(GLOBAL APPEND PROPERTY stb_tool_call_failed "${tool_name} ${row_NAME}")
  else()
    message(STATUS "ok: ${tool_name} ${row_NAME}")
  endif()
endfunction()

# After the last row: every failed row by name, and the script fails.
function(stb_tool_calls_end)
  get_property(rows GLOBAL PROPERTY stb_tool_call_rows)
  get_property(failed GLOBAL PROPERTY stb_tool_call_failed)
  list(LENGTH failed count)
  if(count GREATER 0)
    list(JOIN failed "\n  " names)
    message(FATAL_ERROR "${count} of ${rows} calls failed:\n  ${names}")
  endif()
  message(STATUS "${rows} calls as expected")
endfunction()
