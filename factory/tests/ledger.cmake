# The ledger and the configuration, on SQLite (the service's tests run them on
# PostgreSQL too).
add_executable(factory_ledger_test tests/ledger_test.cpp tests/config_test.cpp)
target_link_libraries(factory_ledger_test PRIVATE factory_core stb_testing stb_testing_faults GTest::gtest_main)
gtest_discover_tests(factory_ledger_test DISCOVERY_MODE PRE_TEST TEST_PREFIX factory. PROPERTIES LABELS cpp)
