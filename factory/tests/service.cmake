# provisiond and provisionctl run as programs, on SQLite.
add_library(factory_service_testing STATIC tests/service.cpp)
target_include_directories(factory_service_testing PUBLIC tests)
target_link_libraries(factory_service_testing PUBLIC factory_line_driver stb_headers GTest::gtest Threads::Threads)
target_compile_definitions(factory_service_testing PUBLIC FACTORY_PROVISIOND="$<TARGET_FILE:provisiond>"
                           FACTORY_PROVISIONCTL="$<TARGET_FILE:provisionctl>")
add_executable(factory_service_test tests/service_test.cpp)
target_link_libraries(factory_service_test PRIVATE factory_service_testing GTest::gtest_main)
add_dependencies(factory_service_test provisiond provisionctl)
gtest_discover_tests(factory_service_test DISCOVERY_MODE PRE_TEST TEST_PREFIX factory. PROPERTIES LABELS cpp)
