# Java classes compiled with the JDK, and tests that run them in a real JVM
# against the natives of this build.

# stb_java_classes(<name> SOURCES <files...> [DEPENDS <other class sets...>])
# Compiles the sources into one class directory; the target <name> stands for it.
function(stb_java_classes name)
  cmake_parse_arguments(J "" "" "SOURCES;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.classes)
  set(cp "")
  set(dep_targets "")
  foreach(dep IN LISTS J_DEPENDS)
    get_property(dir GLOBAL PROPERTY STB_JAVA_DIR_${dep})
    list(APPEND cp ${dir})
    list(APPEND dep_targets ${dep} ${dir}.stamp)
  endforeach()
  list(JOIN cp ":" cp)
  set(stamp ${out}.stamp)
  set(srcs "")
  foreach(src IN LISTS J_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${Java_JAVAC_EXECUTABLE} -Xlint:all -Werror -encoding UTF-8 -d ${out}
            $<$<BOOL:${cp}>:-cp> $<$<BOOL:${cp}>:${cp}> ${srcs}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${srcs} ${dep_targets}
    COMMENT "javac ${name}")
  add_custom_target(${name} ALL DEPENDS ${stamp})
  set_property(GLOBAL PROPERTY STB_JAVA_DIR_${name} ${out})
endfunction()

# stb_java_test(<test> MAIN <class> CLASSES <class sets...> LIBS <native targets...>
#               [ENV <VAR=value...>])
# Runs <class>'s main in a JVM with -Xcheck:jni; the natives come from LIBS.
function(stb_java_test test)
  cmake_parse_arguments(J "" "MAIN" "CLASSES;LIBS;ENV" ${ARGN})
  set(cp "")
  foreach(c IN LISTS J_CLASSES)
    get_property(dir GLOBAL PROPERTY STB_JAVA_DIR_${c})
    list(APPEND cp ${dir})
  endforeach()
  list(JOIN cp ":" cp)
  set(libdirs "")
  foreach(lib IN LISTS J_LIBS)
    list(APPEND libdirs $<TARGET_FILE_DIR:${lib}>)
  endforeach()
  list(JOIN libdirs ":" libdirs)
  add_test(NAME ${test}
           COMMAND ${Java_JAVA_EXECUTABLE} -Xcheck:jni -Djava.library.path=${libdirs}
                   -cp ${cp} ${J_MAIN})
  set_tests_properties(${test} PROPERTIES LABELS "java" TIMEOUT 300
                       ENVIRONMENT "${J_ENV}")
endfunction()

stb_java_classes(stb_java_testing SOURCES ${CMAKE_CURRENT_LIST_DIR}/../testing/java/stb/testing/Expect.java)
