# stb_fuzz_target(<name> SOURCES <file>... [LIBS <target>...] [INCLUDES <dir>...])
# A libFuzzer program <name>_fuzz beside the code it feeds. Its seed corpus
# is corpus/<name>/ and the inputs a campaign found faults with are kept in
# findings/<name>/, both in the fuzz/ folder of the library that calls it;
# the test fuzz.<name> runs every one of those files once, so a parser that
# regresses fails the suite. scripts/fuzz reads the manifest that stb_fuzz_manifest()
# writes to find the programs and their folders.
function(stb_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS;INCLUDES")
  set(fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  set(corpus ${fuzz_dir}/corpus/${name})
  set(findings ${fuzz_dir}/findings/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name}: no seed corpus in ${corpus}")
  endif()
  add_executable(${name}_fuzz ${arg_SOURCES})
  target_link_libraries(${name}_fuzz PRIVATE stb_fuzz_support ${arg_LIBS})
  target_include_directories(${name}_fuzz PRIVATE ${arg_INCLUDES})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  add_test(NAME fuzz.${name}
           COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}_fuzz> -DCORPUS=${corpus}
                   -DFINDINGS=${findings} -P ${STB_CMAKE_DIR}/fuzz_replay.cmake)
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
  set_property(GLOBAL APPEND PROPERTY STB_FUZZ_TARGETS "${name}|$<TARGET_FILE:${name}_fuzz>|${corpus}|${findings}")
endfunction()

# Writes <build>/fuzz-targets.txt: one line per target, "name|program|corpus|findings".
function(stb_fuzz_manifest)
  get_property(targets GLOBAL PROPERTY STB_FUZZ_TARGETS)
  list(JOIN targets "\n" lines)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${lines}\n")
endfunction()
