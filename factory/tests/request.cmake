# The request path: frames, the envelope, both forms of the report, replies.
add_executable(factory_request_test tests/request_test.cpp)
target_link_libraries(factory_request_test PRIVATE factory_request GTest::gtest_main)
gtest_discover_tests(factory_request_test TEST_PREFIX factory. PROPERTIES LABELS cpp)
