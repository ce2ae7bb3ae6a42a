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
