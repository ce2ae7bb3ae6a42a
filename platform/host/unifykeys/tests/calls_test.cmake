# cmake -DTOOL=<unifykeys_double> -DWORK=<scratch dir> -P calls_test.cmake
# The double's calls, one row each: arguments, expected exit status, and what
# standard output and standard error must match. Refused calls mount
# nothing; the last row mounts for a second and ends by itself.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/mnt)
set(usage "usage: unifykeys_double --state DIR")
set(state ${WORK}/state)
set(mnt ${WORK}/mnt)
# Rows: "<args separated by |>;<exit>;<stdout regex>;<stderr regex>" ("-": must be empty).
set(rows
    "--help;0;^${usage};-"
    "-h;0;^${usage};-"
    "--version;0;^unifykeys_double 1\\.0\\.0\n$;-"
    "--state|${state}|--timeout|5|--help;0;^${usage};-"
    "--verbose|--state|${state}|${mnt};2;-;^unifykeys_double: unknown option: --verbose\n${usage}"
    "${mnt};2;-;^unifykeys_double: --state DIR is missing\n${usage}"
    "--state|${state};2;-;^unifykeys_double: the mount point is missing\n${usage}"
    "--state;2;-;^unifykeys_double: --state needs a value\n${usage}"
    "--state||${mnt};2;-;^unifykeys_double: --state needs a directory: \"\"\n"
    "--state|${state}|${mnt}|${mnt};2;-;^unifykeys_double: one mount point only: "
    "--state|${state}|--timeout;2;-;^unifykeys_double: --timeout needs a value\n"
    "--state|${state}|--timeout||${mnt};2;-;^unifykeys_double: --timeout takes seconds from 1 to 86400: \n"
    "--state|${state}|--timeout|0|${mnt};2;-;--timeout takes seconds from 1 to 86400: 0\n"
    "--state|${state}|--timeout|-1|${mnt};2;-;--timeout takes seconds from 1 to 86400: -1\n"
    "--state|${state}|--timeout|10x|${mnt};2;-;--timeout takes seconds from 1 to 86400: 10x\n"
    "--state|${state}|--timeout|1e3|${mnt};2;-;--timeout takes seconds from 1 to 86400: 1e3\n"
    "--state|${state}|--timeout|86401|${mnt};2;-;--timeout takes seconds from 1 to 86400: 86401\n"
    "--state|${state}|--timeout|99999999999999999999|${mnt};2;-;takes seconds from 1 to 86400: 9999"
    "--state|${state}|--timeout|1|${WORK}/absent;1;-;\nunifykeys_double: cannot mount on ${WORK}/absent\n$"
    "--state|${state}|--timeout|1|${mnt};0;^ready\n$;-")
set(failures "")
# The rows' fields run together in one list: four at a time.
list(LENGTH rows n)
math(EXPR last "${n} - 1")
foreach(at RANGE 0 ${last} 4)
  math(EXPR at_rc "${at} + 1")
  math(EXPR at_out "${at} + 2")
  math(EXPR at_err "${at} + 3")
  list(GET rows ${at} args)
  list(GET rows ${at_rc} want_rc)
  list(GET rows ${at_out} want_out)
  list(GET rows ${at_err} want_err)
  # Through sh, each argument quoted: a CMake list would drop an empty one.
  string(REPLACE "||" "|<empty>|" shown "${args}")
  string(REGEX REPLACE "\\|$" "|<empty>" shown "${shown}")
  string(REPLACE "|" ";" parts "${shown}")
  set(line "exec '${TOOL}'")
  foreach(part IN LISTS parts)
    if(part STREQUAL "<empty>")
      string(APPEND line " ''")
    else()
      string(APPEND line " '${part}'")
    endif()
  endforeach()
  execute_process(COMMAND sh -c "${line}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  set(problem "")
  if(NOT rc STREQUAL want_rc)
    string(APPEND problem " exit ${rc}, wanted ${want_rc};")
  endif()
  foreach(stream out err)
    set(want ${want_${stream}})
    if(want STREQUAL "-")
      if(NOT ${stream} STREQUAL "")
        string(APPEND problem " std${stream} not empty;")
      endif()
    elseif(NOT ${stream} MATCHES "${want}")
      string(APPEND problem " std${stream} does not match \"${want}\";")
    endif()
  endforeach()
  if(problem)
    string(APPEND failures "unifykeys_double ${shown}:${problem}\n  stdout: ${out}\n  stderr: ${err}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
