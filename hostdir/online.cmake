# Online half of the host directory: socket transport, bootstrap exchange,
# response decoding and the refresh worker. Included by CMakeLists.txt before
# the library targets are made.

list(APPEND HOSTDIR_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strutil.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
)
list(APPEND HOSTDIR_EXPORT_LISTS ${CMAKE_CURRENT_LIST_DIR}/exports-online.txt)
list(APPEND HOSTDIR_BENCH_SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/response_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/bench/lock_bench.cpp)

# The response key never appears in the sources: the library stores a
# 16-byte constant derived here from the deployment setting, and rebuilds
# the key from it at run time. Plain CMake arithmetic, so cross builds need
# nothing that runs on the target.
function(hostdir_response_key_header out_file)
  hostdir_key_bytes(key "${STB_RESPONSE_KEY}" STB_RESPONSE_KEY)
  # Bytes 2, 7 and 13 are stored as differences from their predecessors;
  # response_key() adds them back.
  set(seed "")
  foreach(i RANGE 15)
    list(GET key ${i} k)
    if(i EQUAL 2 OR i EQUAL 7 OR i EQUAL 13)
      math(EXPR prev "${i} - 1")
      list(GET key ${prev} kp)
      math(EXPR k "(${k} - ${kp} - 0x5A - ${i}) & 0xFF")
    endif()
    math(EXPR k "${k}" OUTPUT_FORMAT HEXADECIMAL)
    list(APPEND seed ${k})
  endforeach()
  list(JOIN seed ", " HOSTDIR_RESPONSE_SEED)
  file(CONFIGURE OUTPUT ${out_file} CONTENT
"// Generated from STB_RESPONSE_KEY by hostdir/online.cmake.
#pragma once
#include <stdint.h>
namespace hostdir::net {
inline constexpr int kResponseSeedStep = 0x5A;
extern const uint8_t kResponseSeed[16];
}  // namespace hostdir::net
#define HOSTDIR_RESPONSE_SEED_BYTES @HOSTDIR_RESPONSE_SEED@
" @ONLY)
endfunction()

set(HOSTDIR_ONLINE_GEN ${CMAKE_CURRENT_BINARY_DIR}/online)
hostdir_response_key_header(${HOSTDIR_ONLINE_GEN}/response_key.h)
include_directories(${HOSTDIR_ONLINE_GEN})
