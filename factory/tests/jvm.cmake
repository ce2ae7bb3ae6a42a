# The provisioning libraries of both builds in real JVMs, each JVM one box
# (its own STB_ROOT), against provisiond on SQLite and on a PostgreSQL cluster
# of the test's own. Only where the JVM can load what we build.
if(STB_JAVA_TESTS)
  # The envelope key exactly as the provisioning build derived it (a variable
  # of provision/'s scope).
  get_directory_property(jvm_key_hex DIRECTORY ${PROJECT_SOURCE_DIR}/provision DEFINITION envelope_key_hex)
  if(NOT jvm_key_hex MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "factory JVM tests: provision/ set no envelope_key_hex")
  endif()
  get_property(jvm_app_classes GLOBAL PROPERTY STB_JAVA_DIR_provision_java_app)
  get_property(jvm_demo_classes GLOBAL PROPERTY STB_JAVA_DIR_provision_java_demo)
  if(TARGET unifykeys_double)
    set(jvm_double $<TARGET_FILE:unifykeys_double>)
  else()
    set(jvm_double ${STB_UNIFYKEYS_DOUBLE})
  endif()

  add_executable(factory_jvm_test tests/jvm_test.cpp)
  target_link_libraries(factory_jvm_test PRIVATE stb_pg_cluster stb_unifykeys_state stb_headers GTest::gtest_main)
  target_compile_definitions(factory_jvm_test PRIVATE
      FACTORY_PROVISIOND="$<TARGET_FILE:provisiond>" FACTORY_PROVISIONCTL="$<TARGET_FILE:provisionctl>"
      FACTORY_JAVA="${Java_JAVA_EXECUTABLE}" FACTORY_JAVA_CLASSES="${jvm_app_classes}:${jvm_demo_classes}"
      FACTORY_SUNXI_LIB_DIR="$<TARGET_FILE_DIR:provision_sunxi>"
      FACTORY_UNIFYKEYS_LIB_DIR="$<TARGET_FILE_DIR:provision_unifykeys>"
      FACTORY_UNIFYKEYS_DOUBLE="${jvm_double}")
  add_dependencies(factory_jvm_test provisiond provisionctl provision_sunxi provision_unifykeys
                   provision_java_app provision_java_demo)
  if(TARGET unifykeys_double)
    add_dependencies(factory_jvm_test unifykeys_double)
  endif()
  # Several JVMs at once in each test.
  gtest_discover_tests(factory_jvm_test DISCOVERY_MODE PRE_TEST TEST_PREFIX factory.
                       PROPERTIES LABELS java TIMEOUT 300 PROCESSORS 2
                                  ENVIRONMENT "STB_TEST_ENVELOPE_KEY=${jvm_key_hex}")
endif()
