# The three libraries our own code calls, as the targets stb_cjson, stb_curl
# and stb_crypto: libhostdir links stb_cjson, the provisioning libraries all
# three (and the tools what they use).
#
# STB_BOX_DEPS names a prefix of scripts/deps-box (build/deps-box/<target>/current):
# its static archives, built with hidden names, are linked INTO each library
# that needs them, so that a library a box loads needs nothing the box lacks,
# exports none of their names (its version script keeps them local) and binds
# its calls to its own copy: the system's libcurl.so.4 or libcrypto.so.3,
# loaded into the same process by the application, neither takes our calls
# nor gets them. Empty: the system's shared libraries (pkg-config's libcjson,
# CMake's CURL and OpenSSL packages), as on a PC.
#
# The tests' own fixtures (a reference cipher, JSON they check) keep the
# system's shared libraries, found as PkgConfig::CJSON and OpenSSL::Crypto
# whenever the tests are built. A test program that links a library's code
# (with its archive) and the system library for its fixtures resolves each
# name once, at the first of the two on its link line, as CMake orders it:
# the system library (the provisioning suites: nothing is taken from the
# archive) or the archive (stb_check_test: the linker then drops the unused
# libcjson.so). What must not happen is a program with part of one copy and
# part of the other (OpenSSL's EVP calls from the archive, its providers from
# the system's): scripts/test.d/armhf fails any program that loads a system
# copy and also defines names of it.
set(STB_BOX_DEPS "" CACHE PATH
    "prefix of scripts/deps-box (its cJSON, libcurl and libcrypto archives are linked into the libraries); empty: the system's shared libraries")

if(STB_BOX_DEPS)
  get_filename_component(stb_box_prefix ${STB_BOX_DEPS} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  set(missing "")
  foreach(file lib/libcjson.a lib/libcurl.a lib/libcrypto.a include/cjson/cJSON.h include/curl/curl.h
               include/openssl/aes.h)
    if(NOT EXISTS ${stb_box_prefix}/${file})
      list(APPEND missing ${file})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "STB_BOX_DEPS=${STB_BOX_DEPS} is not a prefix of scripts/deps-box (it lacks ${missing}): "
                        "run scripts/deps-box armhf (or android, with ANDROID_NDK set), or configure with "
                        "-DSTB_BOX_DEPS= for the system's shared libraries")
  endif()
  file(REAL_PATH ${stb_box_prefix} stb_box_real)
  message(STATUS "cJSON, libcurl and libcrypto linked into the libraries, from ${stb_box_real}")
  foreach(dep cjson curl crypto)
    add_library(stb_box_${dep} STATIC IMPORTED)
    set_target_properties(stb_box_${dep} PROPERTIES IMPORTED_LOCATION ${stb_box_prefix}/lib/lib${dep}.a
                          INTERFACE_INCLUDE_DIRECTORIES ${stb_box_prefix}/include)
  endforeach()
  # libcurl's resolver thread.
  set_target_properties(stb_box_curl PROPERTIES INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
                        INTERFACE_LINK_LIBRARIES Threads::Threads)
  # Both ways of naming cJSON's header, as with pkg-config's libcjson
  # (<cjson/cJSON.h>, <cJSON.h>); libm for its numbers.
  set_target_properties(stb_box_cjson PROPERTIES INTERFACE_LINK_LIBRARIES m
                        INTERFACE_INCLUDE_DIRECTORIES "${stb_box_prefix}/include;${stb_box_prefix}/include/cjson")
endif()

if(NOT STB_BOX_DEPS OR STB_TESTS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()

add_library(stb_cjson INTERFACE)
add_library(stb_curl INTERFACE)
add_library(stb_crypto INTERFACE)
if(STB_BOX_DEPS)
  target_link_libraries(stb_cjson INTERFACE stb_box_cjson)
  target_link_libraries(stb_curl INTERFACE stb_box_curl)
  target_link_libraries(stb_crypto INTERFACE stb_box_crypto)
else()
  target_link_libraries(stb_cjson INTERFACE PkgConfig::CJSON)
  target_link_libraries(stb_curl INTERFACE CURL::libcurl)
  target_link_libraries(stb_crypto INTERFACE OpenSSL::Crypto)
endif()
