# Tests, tools and benchmarks of the online half of the host directory.
# Included by CMakeLists.txt once its targets exist.

if(STB_TESTS)
  add_library(hostdir_net_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/loopback_server.cpp)
  target_link_libraries(hostdir_net_testing PUBLIC hostdir_core stb_testing GTest::gtest Threads::Threads)

  foreach(suite transport exchange)
    add_executable(hostdir_${suite}_test ${CMAKE_CURRENT_LIST_DIR}/tests/${suite}_test.cpp)
    target_link_libraries(hostdir_${suite}_test PRIVATE hostdir_net_testing GTest::gtest_main)
    gtest_discover_tests(hostdir_${suite}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS cpp)
  endforeach()
endif()
