# The factory line: virtual boxes over parallel lines against provisiond, on
# SQLite and on a PostgreSQL cluster of the test's own (two instances on one
# ledger), with instances killed and restarted; and the service's benchmark.
# The envelope key as the provisioning build has it (that variable lives in
# provision/'s scope): the same characters, in hexadecimal.
string(HEX "${STB_ENVELOPE_KEY}" line_key_hex)

add_library(factory_line_driver STATIC tests/factory_line.cpp)
target_include_directories(factory_line_driver PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(factory_line_driver PUBLIC provision_envelope stb_headers stb_cjson stb_curl stb_pg_cluster
                      Threads::Threads)

# The line on its own, against any service (an operator's rehearsal).
add_executable(factory_line tests/factory_line_main.cpp)
target_link_libraries(factory_line PRIVATE factory_line_driver)

add_executable(factory_line_test tests/line_test.cpp)
target_link_libraries(factory_line_test PRIVATE factory_line_driver GTest::gtest_main)
add_dependencies(factory_line_test provisiond provisionctl)
target_compile_definitions(factory_line_test PRIVATE STB_PROVISIOND="$<TARGET_FILE:provisiond>"
                           STB_PROVISIONCTL="$<TARGET_FILE:provisionctl>" STB_LINE_KEY_HEX="${line_key_hex}"
                           STB_LINE_WORK="${CMAKE_CURRENT_BINARY_DIR}/line-work")
# A run of the line takes a service (and a PostgreSQL server), eight lines
# of boxes and its own checks: about four processors while it lasts.
gtest_discover_tests(factory_line_test DISCOVERY_MODE PRE_TEST TEST_PREFIX factory.
                     PROPERTIES LABELS cpp PROCESSORS 4 TIMEOUT 300)

# Exchanges per second and latency on SQLite and PostgreSQL, beside each
# ledger's own durable commits per second (run by scripts/bench).
add_executable(factory_bench bench/factory_bench.cpp)
target_link_libraries(factory_bench PRIVATE factory_line_driver)
add_dependencies(factory_bench provisiond provisionctl)
target_compile_definitions(factory_bench PRIVATE STB_PROVISIOND="$<TARGET_FILE:provisiond>"
                           STB_PROVISIONCTL="$<TARGET_FILE:provisionctl>" STB_LINE_KEY_HEX="${line_key_hex}")
