# Tests and the bootstrap server's tool of the online half of the host
# directory. Included by CMakeLists.txt once its targets exist.

# The operator's tool that seals a JSON host list into a bootstrap body (and
# reads one back). It runs on the servers' side, never on the box.
if(NOT STB_PLATFORM STREQUAL "android")
  add_library(hostdir_body_codec STATIC ${CMAKE_CURRENT_LIST_DIR}/tools/body_codec.cpp)
  target_include_directories(hostdir_body_codec PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tools)
  target_link_libraries(hostdir_body_codec PUBLIC hostdir_core)
  add_executable(hostdir_bootstrap_body ${CMAKE_CURRENT_LIST_DIR}/tools/bootstrap_body.cpp)
  target_link_libraries(hostdir_bootstrap_body PRIVATE hostdir_body_codec)
endif()

if(STB_TESTS)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  set(loopback ${CMAKE_CURRENT_LIST_DIR}/tests/loopback_server.cpp)
  foreach(suite transport exchange response worker)
    add_executable(hostdir_${suite}_test ${CMAKE_CURRENT_LIST_DIR}/tests/${suite}_test.cpp ${loopback})
    target_include_directories(hostdir_${suite}_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
    target_link_libraries(hostdir_${suite}_test PRIVATE hostdir_core stb_testing GTest::gtest_main)
    # Every test stops by itself well within this; the limit only bounds a
    # fault that would otherwise hang the run.
    gtest_discover_tests(hostdir_${suite}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS cpp TIMEOUT 120)
  endforeach()
  # Fixtures are sealed with libcrypto, independently of the library's AES,
  # under the deployment's response key.
  foreach(suite response worker)
    target_link_libraries(hostdir_${suite}_test PRIVATE hostdir_body_codec OpenSSL::Crypto)
    target_compile_definitions(hostdir_${suite}_test PRIVATE
                               HOSTDIR_TEST_RESPONSE_KEY="${STB_RESPONSE_KEY}")
  endforeach()
  # The decoding is checked against its reference on the fuzz targets' seeds too.
  target_compile_definitions(hostdir_response_test PRIVATE
                             HOSTDIR_FUZZ_CORPUS="${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus")
endif()

if(TARGET hostdir_bench)
  target_link_libraries(hostdir_bench PRIVATE hostdir_body_codec)
endif()

# The demo's TV application once a bootstrap server answers.
if(STB_JAVA_TESTS)
  stb_java_classes(hostdir_java_refresh_demo SOURCES ${CMAKE_CURRENT_LIST_DIR}/java/demo/TvRefresh.java
                   DEPENDS hostdir_java_app hostdir_java_demo)
endif()
