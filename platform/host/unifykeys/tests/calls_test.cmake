# cmake -DTOOL=<unifykeys_double> -DWORK=<scratch dir> -P calls_test.cmake
# The double's calls, one row each (testing/tool_calls.cmake): arguments,
# expected exit status, and what standard output and standard error must
# match. Refused calls mount nothing; the "mount" row mounts for a second and
# ends by itself, the last one ends as its parent is killed.
include(${CMAKE_CURRENT_LIST_DIR}/../../../../testing/tool_calls.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/mnt)
set(usage "usage: unifykeys_double --state DIR")
set(state ${WORK}/state)
set(mnt ${WORK}/mnt)
set(timeout "--timeout takes seconds from 1 to 86400: ")

stb_tool_call(NAME "help" ARGS --help EXIT 0 OUT_MATCHES "^${usage}")
stb_tool_call(NAME "short help" ARGS -h EXIT 0 OUT_MATCHES "^${usage}")
stb_tool_call(NAME "version" ARGS --version EXIT 0 OUT_MATCHES "^unifykeys_double 1\\.0\\.0\n$")
stb_tool_call(NAME "help after options" ARGS --state ${state} --timeout 5 --help EXIT 0 OUT_MATCHES "^${usage}")
stb_tool_call(NAME "wrong option" ARGS --verbose --state ${state} ${mnt} EXIT 2
              ERR_MATCHES "^unifykeys_double: unknown option: --verbose\n${usage}")
stb_tool_call(NAME "no state" ARGS ${mnt} EXIT 2 ERR_MATCHES "^unifykeys_double: --state DIR is missing\n${usage}")
stb_tool_call(NAME "no mount point" ARGS --state ${state} EXIT 2
              ERR_MATCHES "^unifykeys_double: the mount point is missing\n${usage}")
stb_tool_call(NAME "state without value" ARGS --state EXIT 2
              ERR_MATCHES "^unifykeys_double: --state needs a value\n${usage}")
stb_tool_call(NAME "empty state" ARGS --state "" ${mnt} EXIT 2
              ERR_MATCHES "^unifykeys_double: --state needs a directory: \"\"\n")
stb_tool_call(NAME "two mount points" ARGS --state ${state} ${mnt} ${mnt} EXIT 2
              ERR_MATCHES "^unifykeys_double: one mount point only: ")
stb_tool_call(NAME "timeout without value" ARGS --state ${state} --timeout EXIT 2
              ERR_MATCHES "^unifykeys_double: --timeout needs a value\n")
stb_tool_call(NAME "empty timeout" ARGS --state ${state} --timeout "" ${mnt} EXIT 2
              ERR_MATCHES "^unifykeys_double: ${timeout}\n")
foreach(seconds 0 -1 10x 1e3 86401)
  stb_tool_call(NAME "timeout ${seconds}" ARGS --state ${state} --timeout ${seconds} ${mnt} EXIT 2
                ERR_MATCHES "${timeout}${seconds}\n")
endforeach()
stb_tool_call(NAME "timeout beyond 64 bits" ARGS --state ${state} --timeout 99999999999999999999 ${mnt} EXIT 2
              ERR_MATCHES "takes seconds from 1 to 86400: 9999")
stb_tool_call(NAME "no mount point directory" ARGS --state ${state} --timeout 1 ${WORK}/absent EXIT 1
              ERR_MATCHES "\nunifykeys_double: cannot mount on ${WORK}/absent\n$")
stb_tool_call(NAME "mount" ARGS --state ${state} --timeout 1 ${mnt} EXIT 0 OUT_MATCHES "^ready\n$")

# Nothing is mounted on `dir` any more.
function(unmounted dir)
  file(READ /proc/self/mountinfo mounts)
  string(FIND "${mounts}" " ${dir} " at)
  if(at GREATER_EQUAL 0)
    string(APPEND wrong "  ${dir} is still mounted\n")
  endif()
  set(wrong "${wrong}" PARENT_SCOPE)
endfunction()
# The double's parent (an inner shell) says its pid; once the double is ready
# it is killed, and the outer shell reads the double's output to its end,
# which comes as the double's process ends (within 10 s, where the double's
# own time-out is 30 s). The outer shell's notice of the killing ("Killed")
# is not the double's and goes nowhere. Lines, not semicolons: those would
# split the list.
set(killed_parent [=[
exec 3>&2 2>/dev/null
sh -c 'exec 2>&3 3>&-
  echo $$
  "$0" --state "$1" --timeout 30 "$2" </dev/null
  :' "$@" | {
  read -r parent
  read -r line
  echo "$line"
  kill -KILL "$parent"
  timeout 10 cat
}
]=])
stb_tool_call(NAME "parent killed" TOOL sh ARGS -c ${killed_parent} sh ${TOOL} ${state} ${mnt} EXIT 0
              OUT_IS "ready\n" CHECK unmounted ${mnt})
stb_tool_calls_end()
