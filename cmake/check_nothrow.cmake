# LIB imports nothing of the C++ runtime that can throw or allocate with
# operator new: no std:: code, no operator new or delete, no exception
# machinery. Built with -fno-exceptions, any of them turns a failed
# allocation into the end of the application's process. Nor any other part of
# the C++ ABI library (guarded statics, pure virtual calls): on the box the
# runtime is linked into each library, and each of these brings its exception
# and demangler code along. The C library's own __cxa_ calls are fine.
execute_process(COMMAND ${NM} -D --undefined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "[ \t][Uw] ([^ @]+)")
    set(name ${CMAKE_MATCH_1})
    if(name MATCHES "^_Z" OR (name MATCHES "^__cxa_" AND NOT name MATCHES "^__cxa_(finalize|atexit|thread_atexit_impl)$")
       OR name MATCHES "^__gxx_" OR name MATCHES "^_Unwind_" OR name MATCHES "^__aeabi_unwind_cpp_")
      list(APPEND found ${name})
    endif()
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${LIB} imports C++ runtime calls that may throw or allocate: ${found}")
endif()
message(STATUS "${LIB}: no throwing C++ runtime imports")
