# Deployment settings. One place for every key and fixed host of a deployment;
# the values here are development defaults. A deployment overrides them when
# configuring, for example: cmake -DSTB_STORE_KEY=... -DSTB_ENVELOPE_KEY=...

# Host directory store key (AES-128, 32 hex digits): the store file, the
# default data and the built-in list are enciphered with it.
set(STB_STORE_KEY "5d1a72c3e40b9f68a2c7103e8b4d6f21" CACHE STRING "host directory store key, 32 hex digits")

# Host directory response key (AES-128, 32 hex digits), shared with the
# bootstrap servers.
set(STB_RESPONSE_KEY "c8e21f0a9b3d4765e1f0a2b3c4d5e6f7" CACHE STRING "bootstrap response key, 32 hex digits")

# Built-in host list of the host directory: one entry per list item,
# "type protocol port host flags": type by its service-map key ("self" for a
# bootstrap server), protocol by its keyword (tcp udp http https ftp), port
# 1..65535, host of at most 35 characters, flags as a '|'-separated list of
# DEFAULT, USR, NVM, DOWNLOAD, WORK, or "-" for none. Each entry takes its
# host length + 5 bytes; together they must fit 160 bytes, or the build
# fails. DEFAULT marks a default that the store does not keep on its own.
# The development default: the demo's bootstrap server on this machine.
set(STB_BUILTIN_HOSTS
    "self http 80 127.0.0.1 DEFAULT"
    CACHE STRING "built-in host list (a ;-separated list)")

# Provisioning envelope key: 16 ASCII characters (AES-128).
set(STB_ENVELOPE_KEY "Kp7#vQ2m!Rx9sLd4" CACHE STRING "provisioning envelope key, 16 characters")

# Host of the provisioning server (port 8080, path /systemcms/api/modify).
set(STB_PROVISION_HOST "127.0.20.1" CACHE STRING "provisioning server host")

# The host directory's generated headers, from the settings above.
#
# hostdir_generate_deploy(<header> <plain header>) writes hostdir_deploy.h:
# the seed from which the store key is worked back at run time, and the
# built-in host list serialized and enciphered with the store key (10
# blocks; block k under the key with byte 6 raised by (k + 1) times byte 0),
# exactly as the library deciphers it; the plain header holds the list
# unciphered for the tests. Runs on the build host (openssl enc), so it
# serves cross builds alike.
# hostdir_response_key_header(<header>) writes response_key.h, below.
set(HOSTDIR_BUILTIN_SIZE 160)

function(hostdir_key_bytes out hex what)
  if(NOT hex MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${what} must be 32 hexadecimal digits, got '${hex}'")
  endif()
  string(LENGTH "${hex}" len)
  if(NOT len EQUAL 32)
    message(FATAL_ERROR "${what} must be 32 hexadecimal digits, got ${len}")
  endif()
  set(bytes "")
  foreach(i RANGE 15)
    math(EXPR at "${i} * 2")
    string(SUBSTRING "${hex}" ${at} 2 pair)
    math(EXPR b "0x${pair}")
    list(APPEND bytes ${b})
  endforeach()
  set(${out} ${bytes} PARENT_SCOPE)
endfunction()

function(hostdir_hex2 out value)
  math(EXPR v "${value} & 255" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${v}" 2 -1 digits)
  string(LENGTH "${digits}" n)
  if(n EQUAL 1)
    set(digits "0${digits}")
  endif()
  string(TOLOWER "${digits}" digits)
  set(${out} ${digits} PARENT_SCOPE)
endfunction()

function(hostdir_generate_deploy header plain_header)
  find_program(HOSTDIR_OPENSSL openssl)
  find_program(HOSTDIR_PRINTF printf)
  if(NOT HOSTDIR_OPENSSL OR NOT HOSTDIR_PRINTF)
    message(FATAL_ERROR "the built-in host list is enciphered with the build host's openssl and printf: install openssl")
  endif()
  hostdir_key_bytes(key "${STB_STORE_KEY}" "STB_STORE_KEY")

  # The seed: the key with the bytes that the library recomputes at run time
  # (store.cpp, assemble_store_key) worked backwards.
  set(seed ${key})
  list(GET key 0 k0)
  list(GET key 1 k1)
  list(GET key 2 k2)
  list(GET key 4 k4)
  list(GET key 5 k5)
  list(GET key 9 k9)
  list(GET key 11 k11)
  list(GET key 14 k14)
  list(GET key 15 k15)
  math(EXPR s2 "(${k2} - ${k9} + 256) & 255")
  math(EXPR s5 "${k5} ^ ${k0}")
  math(EXPR s11 "(${k11} + ${k4}) & 255")
  math(EXPR s15 "${k15} ^ ((${k1} + ${k14}) & 255)")
  foreach(pair "2;${s2}" "5;${s5}" "11;${s11}" "15;${s15}")
    list(GET pair 0 at)
    list(GET pair 1 v)
    list(REMOVE_AT seed ${at})
    list(INSERT seed ${at} ${v})
  endforeach()
  set(seed_c "")
  foreach(b IN LISTS seed)
    hostdir_hex2(h ${b})
    string(APPEND seed_c "0x${h}, ")
  endforeach()

  # Serialize "type protocol port host flags" entries.
  set(protocols tcp udp http https ftp)
  set(types none self fw_alpha fw_bravo fw_charlie fw_delta fw_echo tv_foxtrot tv_golf tv_hotel
            tv_india tv_juliet tv_kilo tv_lima app_mike app_november app_oscar app_papa app_quebec
            app_romeo app_sierra app_tango app_uniform)
  set(plain "")
  set(size 0)
  set(has_self FALSE)
  foreach(item IN LISTS STB_BUILTIN_HOSTS)
    string(STRIP "${item}" item)
    string(REGEX REPLACE "[ \t]+" ";" fields "${item}")
    list(LENGTH fields nf)
    if(NOT nf EQUAL 5)
      message(FATAL_ERROR "STB_BUILTIN_HOSTS: '${item}' is not 'type protocol port host flags'")
    endif()
    list(GET fields 0 type_key)
    list(GET fields 1 proto_key)
    list(GET fields 2 port)
    list(GET fields 3 host)
    list(GET fields 4 flag_text)
    string(TOLOWER "${type_key}" type_key)
    string(TOLOWER "${proto_key}" proto_key)
    list(FIND types "${type_key}" type)
    if(type LESS 1)
      message(FATAL_ERROR "STB_BUILTIN_HOSTS: '${item}': unknown service type '${type_key}'")
    endif()
    if(type EQUAL 1)
      set(has_self TRUE)
    endif()
    list(FIND protocols "${proto_key}" proto)
    if(proto LESS 0)
      message(FATAL_ERROR "STB_BUILTIN_HOSTS: '${item}': unknown protocol '${proto_key}'")
    endif()
    if(NOT port MATCHES "^[0-9]+$" OR port LESS 1 OR port GREATER 65535)
      message(FATAL_ERROR "STB_BUILTIN_HOSTS: '${item}': port must be 1..65535")
    endif()
    string(LENGTH "${host}" host_len)
    if(host_len GREATER 35)
      message(FATAL_ERROR "STB_BUILTIN_HOSTS: '${item}': host longer than 35 characters")
    endif()
    set(flags 64)  # CSVC_INUSE
    if(NOT flag_text STREQUAL "-")
      string(REPLACE "|" ";" flag_names "${flag_text}")
      foreach(f IN LISTS flag_names)
        string(TOUPPER "${f}" f)
        if(f STREQUAL "USR")
          math(EXPR flags "${flags} | (1 << 26)")
        elseif(f STREQUAL "DEFAULT")
          math(EXPR flags "${flags} | (1 << 27)")
        elseif(f STREQUAL "NVM")
          math(EXPR flags "${flags} | (1 << 28)")
        elseif(f STREQUAL "DOWNLOAD")
          math(EXPR flags "${flags} | (1 << 29)")
        elseif(f STREQUAL "WORK")
          math(EXPR flags "${flags} | (1 << 30)")
        else()
          message(FATAL_ERROR "STB_BUILTIN_HOSTS: '${item}': unknown flag '${f}'")
        endif()
      endforeach()
    endif()
    math(EXPR bits "${type} | (${port} << 7) | (${proto} << 23) | ${flags}")
    foreach(shift 0 8 16 24)
      math(EXPR b "(${bits} >> ${shift}) & 255")
      hostdir_hex2(h ${b})
      list(APPEND plain ${h})
    endforeach()
    string(HEX "${host}" host_hex)
    string(REGEX MATCHALL ".." host_bytes "${host_hex}")
    list(APPEND plain ${host_bytes} 00)
    math(EXPR size "${size} + ${host_len} + 5")
  endforeach()
  if(size GREATER HOSTDIR_BUILTIN_SIZE)
    message(FATAL_ERROR "STB_BUILTIN_HOSTS does not fit: its entries take ${size} bytes once serialized "
                        "(host length + 5 each), the built-in list holds ${HOSTDIR_BUILTIN_SIZE}")
  endif()
  if(NOT has_self)
    message(WARNING "STB_BUILTIN_HOSTS has no 'self' entry: a fresh box has no bootstrap server to ask")
  endif()
  while(size LESS HOSTDIR_BUILTIN_SIZE)
    list(APPEND plain 00)
    math(EXPR size "${size} + 1")
  endwhile()

  # Encipher block by block with the per-block key.
  list(GET key 0 k0)
  list(GET key 6 k6)
  set(cipher_c "")
  set(plain_c "")
  set(tmp ${CMAKE_CURRENT_BINARY_DIR}/builtin-block.bin)
  foreach(block RANGE 9)
    math(EXPR b6 "(${k6} + (${block} + 1) * ${k0}) & 255")
    set(block_key "")
    foreach(i RANGE 15)
      if(i EQUAL 6)
        hostdir_hex2(h ${b6})
      else()
        list(GET key ${i} kb)
        hostdir_hex2(h ${kb})
      endif()
      string(APPEND block_key ${h})
    endforeach()
    set(fmt "")
    foreach(i RANGE 15)
      math(EXPR at "${block} * 16 + ${i}")
      list(GET plain ${at} h)
      string(APPEND fmt "\\x${h}")
      string(APPEND plain_c "0x${h}, ")
    endforeach()
    execute_process(COMMAND ${HOSTDIR_PRINTF} "${fmt}"
                    COMMAND ${HOSTDIR_OPENSSL} enc -aes-128-ecb -nopad -K ${block_key}
                    OUTPUT_FILE ${tmp} RESULT_VARIABLE rc)
    file(READ ${tmp} out HEX)
    string(LENGTH "${out}" out_len)
    if(NOT rc EQUAL 0 OR NOT out_len EQUAL 32)
      message(FATAL_ERROR "enciphering the built-in host list with ${HOSTDIR_OPENSSL} failed")
    endif()
    string(REGEX MATCHALL ".." out_bytes "${out}")
    foreach(h IN LISTS out_bytes)
      string(APPEND cipher_c "0x${h}, ")
    endforeach()
  endforeach()
  file(REMOVE ${tmp})

  file(WRITE ${header}.in
    "// Generated from the deployment settings; do not edit.\n#pragma once\n#include <cstdint>\n"
    "namespace hostdir {\ninline constexpr uint8_t kStoreKeySeed[16] = {${seed_c}};\n}\n"
    "#define HOSTDIR_BUILTIN_CIPHER ${cipher_c}\n")
  configure_file(${header}.in ${header} COPYONLY)
  file(WRITE ${plain_header}.in
    "// Generated: the built-in host list in plain, for the tests only.\n#pragma once\n#include <cstdint>\n"
    "namespace hostdir::testing {\ninline constexpr uint8_t kBuiltinPlain[160] = {${plain_c}};\n}\n")
  configure_file(${plain_header}.in ${plain_header} COPYONLY)
endfunction()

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
"// Generated from STB_RESPONSE_KEY by cmake/deployment.cmake.
#pragma once
#include <stdint.h>
namespace hostdir::net {
inline constexpr int kResponseSeedStep = 0x5A;
extern const uint8_t kResponseSeed[16];
}  // namespace hostdir::net
#define HOSTDIR_RESPONSE_SEED_BYTES @HOSTDIR_RESPONSE_SEED@
" @ONLY)
endfunction()

# stb_provision_settings(<template> <header> [KEY_HEX <var>])
# Checks the envelope key and the provisioning host and writes them into
# <header> from <template> (@STB_PROVISION_KEY_BYTES@, @STB_PROVISION_HOST@):
# the key appears in no source file. KEY_HEX <var> receives the key as
# hexadecimal digits, for tests that seal and open as the server does.
function(stb_provision_settings template header)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "KEY_HEX" "")
  string(LENGTH "${STB_ENVELOPE_KEY}" key_length)
  if(NOT key_length EQUAL 16 OR NOT STB_ENVELOPE_KEY MATCHES "^[ -~]+$")
    message(FATAL_ERROR "STB_ENVELOPE_KEY must be 16 printable ASCII characters")
  endif()
  if(NOT STB_PROVISION_HOST MATCHES "^[A-Za-z0-9.-]+$")
    message(FATAL_ERROR "STB_PROVISION_HOST must be a host name or dotted address")
  endif()
  string(HEX "${STB_ENVELOPE_KEY}" key_hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," STB_PROVISION_KEY_BYTES "${key_hex}")
  configure_file(${template} ${header} @ONLY)
  if(arg_KEY_HEX)
    set(${arg_KEY_HEX} ${key_hex} PARENT_SCOPE)
  endif()
endfunction()
