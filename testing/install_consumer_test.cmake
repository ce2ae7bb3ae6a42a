# cmake -DBUILD=<build tree> -DWORK=<scratch dir> -DCONSUMER=<testing/consumer>
#       -DGENERATOR=... -DCXX=... [-DTOOLCHAIN=...] [-DCXX_FLAGS=...] [-DLINK_FLAGS=...]
#       -DLIBRARIES=a|b -DTOOLS=a|b -DJNI=a|b [-DEMULATOR=a|b] -DREADELF=...
#       -P install_consumer_test.cmake
# Installs the build tree to a fresh prefix, checks that no installed file
# carries a run path into the build machine's trees (only $ORIGIN-relative
# ones), then builds the consumer project against the prefix with
# find_package(stb_native) and runs its tests: one program per library and
# each tool's --version.
foreach(list LIBRARIES TOOLS JNI EMULATOR)
  string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    # From the first error on: an install lists every file before it.
    string(FIND "${out}" "CMake Error" at)
    if(at GREATER 0)
      string(SUBSTRING "${out}" ${at} -1 out)
    endif()
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

# Every ELF file of the prefix: its run paths may only point beside itself.
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${prefix}/*)
set(elf_files 0)
set(bad "")
foreach(file IN LISTS installed)
  file(READ ${file} magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  math(EXPR elf_files "${elf_files} + 1")
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${file} failed")
  endif()
  string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*\\[[^]\n]*\\]" paths "${dynamic}")
  foreach(entry IN LISTS paths)
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" value "${entry}")
    string(REPLACE ":" ";" value "${value}")
    foreach(dir IN LISTS value)
      if(NOT dir MATCHES "^\\$ORIGIN(/|$)")
        file(RELATIVE_PATH shown ${prefix} ${file})
        string(APPEND bad "  ${shown}: ${dir}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "installed files with a run path outside the install:\n${bad}")
endif()
if(elf_files EQUAL 0)
  message(FATAL_ERROR "the install of ${BUILD} holds no library or program")
endif()

set(toolchain "")
if(TOOLCHAIN)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
# Quoted lists stay one argument each (a list variable holding them would not).
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/build -G ${GENERATOR} ${toolchain}
                        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
                        "-DSTB_LIBRARIES=${LIBRARIES}" "-DSTB_TOOLS=${TOOLS}" "-DSTB_JNI_INCLUDE_DIRS=${JNI}"
                        "-DSTB_EMULATOR=${EMULATOR}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
                        "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer configure failed (${rc}):\n${out}")
endif()
run("consumer build" ${CMAKE_COMMAND} --build ${WORK}/build)
run("consumer tests" ${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/build --output-on-failure)
list(LENGTH LIBRARIES nlib)
list(LENGTH TOOLS ntool)
message("install.consumer: ${elf_files} ELF files installed, none with a build-tree run path; "
        "the consumer linked ${nlib} libraries and ran ${ntool} tools")
