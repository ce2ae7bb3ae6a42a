# stb_exports(<target> [VERSION_NODE <name>] [TEST_NAME <name>] <list-file>...)
# A deliverable exports exactly the names in its list files (one per line, '#'
# comments): they form its linker version script, and a test compares the
# dynamic symbol table of the built library with the lists. The tests are
# <TEST_NAME>.exports and <TEST_NAME>.nothrow (default: the target's name).
#
# VERSION_NODE puts the names under a version of that name. Libraries that
# export the same names (keyboardinput, fd_kbd, ...) then each bind their own
# uses to their own definitions, even in one process with the other: the
# dynamic linker matches a reference's version as well as its name. Unlike
# -Bsymbolic this holds for exported data too, where a program that names
# the variable has its own copy of it (a copy relocation): the copy carries
# the version, so the library it came from uses the copy and agrees with the
# program, and the other library keeps its own.
function(stb_exports target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "VERSION_NODE;TEST_NAME" "")
  set(list_files ${arg_UNPARSED_ARGUMENTS})
  if(NOT arg_TEST_NAME)
    set(arg_TEST_NAME ${target})
  endif()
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
  file(WRITE ${script} "${arg_VERSION_NODE} {\n  global:\n${names}  local: *;\n};\n")
  target_link_options(${target} PRIVATE "-Wl,--version-script=${script}")
  # The library's calls to its own exported functions bind inside it at link
  # time: no PLT slot, relocation and GOT word per such function (35 of them
  # in libhostdir, 720 bytes of its ARM code), and no other object in the
  # process can take them over.
  target_link_options(${target} PRIVATE "-Wl,-Bsymbolic-functions")
  # clang leaves a sanitizer's runtime to the program that loads the library,
  # so an instrumented clang build cannot check for undefined names here.
  if(NOT (STB_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${target} PRIVATE "-Wl,--no-undefined")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script} ${list_files})
  if(STB_TESTS)
    add_test(NAME ${arg_TEST_NAME}.exports
             COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:${target}>
                     "-DLIST=${list_arg}" -P ${STB_CMAKE_DIR}/check_exports.cmake)
    set_tests_properties(${arg_TEST_NAME}.exports PROPERTIES LABELS "cpp")
    stb_nothrow_test(${target} TEST_NAME ${arg_TEST_NAME})
  endif()
endfunction()

# stb_nothrow_test(<target> [TEST_NAME <name>])
# The library imports nothing of the C++ runtime that can throw or allocate
# with operator new: built without exceptions, any of them turns a failed
# allocation into the end of the application's process.
function(stb_nothrow_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_NAME" "")
  if(NOT arg_TEST_NAME)
    set(arg_TEST_NAME ${target})
  endif()
  add_test(NAME ${arg_TEST_NAME}.nothrow
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:${target}>
                   -P ${STB_CMAKE_DIR}/check_nothrow.cmake)
  set_tests_properties(${arg_TEST_NAME}.nothrow PROPERTIES LABELS "cpp")
endfunction()
set(STB_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

include(GNUInstallDirs)

# stb_install_library(<target> [HEADERS <include dir>])
# Installs a deliverable into the export set StbTargets (the package
# configuration that find_package(stb_native) reads, as stb::<target>), with
# the public headers of <include dir> (its subfolders as they are) under
# include/. On a PC an installed library finds the libraries it needs (the
# log stand-in, libsst) beside it; on the box they are the system's, and
# the library carries no run path at all.
function(stb_install_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "HEADERS" "")
  if(STB_PLATFORM STREQUAL "android")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS ${target} EXPORT StbTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libraries
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libraries
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libraries)
  if(arg_HEADERS)
    get_filename_component(headers ${arg_HEADERS} ABSOLUTE)
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${headers}>
                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    install(DIRECTORY ${headers}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT libraries)
  endif()
  set_property(GLOBAL APPEND PROPERTY STB_INSTALLED_TARGETS ${target})
endfunction()

# stb_install_tool(<target>...)
# Installs operator tools into bin/, in the export set too (stb::<target>).
# An installed tool finds the installed libraries beside it (lib/ next to
# bin/), never the build tree.
function(stb_install_tool)
  foreach(target IN LISTS ARGN)
    # A statically linked tool has no run path to set (and no dynamic
    # section to hold one).
    get_target_property(link_options ${target} LINK_OPTIONS)
    if(NOT "-static" IN_LIST link_options)
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    endif()
    install(TARGETS ${target} EXPORT StbTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    set_property(GLOBAL APPEND PROPERTY STB_INSTALLED_TARGETS ${target})
  endforeach()
endfunction()

# stb_install_package()
# The package configuration of everything installed above: stb_nativeConfig,
# its version file and the StbTargets export, under lib/cmake/stb_native/.
# Called once, after every folder has installed its targets.
function(stb_install_package)
  get_property(installed GLOBAL PROPERTY STB_INSTALLED_TARGETS)
  # An export set nothing was installed into cannot be installed.
  if(NOT installed)
    return()
  endif()
  include(CMakePackageConfigHelpers)
  set(dir ${CMAKE_INSTALL_LIBDIR}/cmake/stb_native)
  install(EXPORT StbTargets NAMESPACE stb:: FILE stb_nativeTargets.cmake DESTINATION ${dir} COMPONENT libraries)
  configure_package_config_file(${STB_CMAKE_DIR}/stb_nativeConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/stb_nativeConfig.cmake INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/stb_nativeConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/stb_nativeConfig.cmake ${PROJECT_BINARY_DIR}/stb_nativeConfigVersion.cmake
          DESTINATION ${dir} COMPONENT libraries)
endfunction()
