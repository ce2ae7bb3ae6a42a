# stb_exports(<target> <list-file>...)
# A deliverable exports exactly the names in its list files (one per line, '#'
# comments): they form its linker version script, and a test compares the
# dynamic symbol table of the built library with the lists.
function(stb_exports target)
  set(list_files ${ARGN})
  set(lines "")
  foreach(list_file IN LISTS list_files)
    file(STRINGS ${list_file} more)
    list(APPEND lines ${more})
  endforeach()
  list(JOIN list_files "|" list_arg)
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line)
      string(APPEND names "    ${line};\n")
    endif()
  endforeach()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(WRITE ${script} "{\n  global:\n${names}  local: *;\n};\n")
  target_link_options(${target} PRIVATE
      "-Wl,--version-script=${script}" "-Wl,--no-undefined")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script} ${list_files})
  if(STB_TESTS)
    add_test(NAME ${target}.exports
             COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:${target}>
                     "-DLIST=${list_arg}" -P ${STB_CMAKE_DIR}/check_exports.cmake)
    set_tests_properties(${target}.exports PROPERTIES LABELS "cpp")
  endif()
endfunction()
set(STB_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
