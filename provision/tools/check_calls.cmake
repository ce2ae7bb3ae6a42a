# The calls of the provisioning tools, one table per tool, one row per call
# (testing/tool_calls.cmake):
#   cmake -DTABLE=seal   -DSEAL=<provision_seal> [-DEMULATOR=<cmd>] -DWORK=<dir> -P check_calls.cmake
#   cmake -DTABLE=server -DSEAL=<provision_seal> -DSERVER=<provision_server> [-DEMULATOR=<cmd>] -DWORK=<dir> -P ...
# A wrong call (exit 2) must also print the usage on standard error, and like
# every row that names no output, nothing on standard output.
include(${CMAKE_CURRENT_LIST_DIR}/../../testing/tool_calls.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

set(report "{\"sn\":\"SN-0001\",\"mac\":\"a1b2c3d4e5f6\"}")
file(WRITE ${WORK}/text "${report}")
file(WRITE ${WORK}/status "{\"status\":\"ok\"}")
file(WRITE ${WORK}/short "0020aabbccdd")
file(WRITE ${WORK}/not-hex "00 1g")
file(WRITE ${WORK}/one-byte "x")
string(REPEAT "x" 511 most)
file(WRITE ${WORK}/most "${most}")
file(WRITE ${WORK}/too-long "${most}y")
set(usage_seal "^usage: provision_seal seal\\|open \\[--hex\\] \\[FILE\\]\n")
set(usage_server "^usage: provision_server \\[--listen 127.x.y.z\\]")
set(version "^[a-z_]+ [0-9]+\\.[0-9]+\\.[0-9]+\n$")

if(TABLE STREQUAL "seal")
  set(TOOL ${SEAL})
  set(refused EXIT 2 ERR_HAS "\nusage: provision_seal ")
  stb_tool_call(NAME help ARGS --help EXIT 0 OUT_MATCHES "${usage_seal}")
  stb_tool_call(NAME help_short ARGS -h EXIT 0 OUT_MATCHES "${usage_seal}")
  stb_tool_call(NAME version ARGS --version EXIT 0 OUT_MATCHES "^provision_seal [0-9.]+\n$")
  stb_tool_call(NAME no_command ${refused} ERR_MATCHES "^provision_seal: no command given \\(seal or open\\)\n")
  stb_tool_call(NAME wrong_command ARGS close ${refused}
                ERR_MATCHES "^provision_seal: unknown command \\(seal or open\\): close\n")
  stb_tool_call(NAME wrong_option ARGS seal --raw ${WORK}/text ${refused}
                ERR_MATCHES "^provision_seal: unknown option: --raw\n")
  stb_tool_call(NAME two_files ARGS seal ${WORK}/text ${WORK}/status ${refused}
                ERR_MATCHES "^provision_seal: one FILE only, a second one given: ${WORK}/status\n")
  stb_tool_call(NAME missing_file ARGS open ${WORK}/missing EXIT 1
                ERR_MATCHES "^provision_seal: cannot open ${WORK}/missing: No such file or directory\n$")
  stb_tool_call(NAME directory ARGS seal ${WORK} EXIT 1
                ERR_MATCHES "^provision_seal: cannot read ${WORK}: Is a directory\n$")
  # A 37-character text frames to 2 + 48 bytes; ECB under a fixed key seals
  # the same text to the same bytes, from a file or from standard input.
  stb_tool_call(NAME seal ARGS seal ${WORK}/text EXIT 0 OUT_SIZE 50 SAVE_OUT ${WORK}/seal.out)
  stb_tool_call(NAME seal_stdin ARGS seal - EXIT 0 STDIN ${WORK}/text OUT_SAME ${WORK}/seal.out)
  stb_tool_call(NAME seal_no_file ARGS seal EXIT 0 STDIN ${WORK}/text OUT_SAME ${WORK}/seal.out)
  stb_tool_call(NAME open ARGS open ${WORK}/seal.out EXIT 0 OUT_MATCHES "^${report}\n$")
  stb_tool_call(NAME open_stdin ARGS open - EXIT 0 STDIN ${WORK}/seal.out OUT_MATCHES "^${report}\n$")
  stb_tool_call(NAME seal_hex ARGS seal --hex ${WORK}/status EXIT 0
                OUT_MATCHES "^0010[0-9a-f]+\n$" OUT_SIZE 37 SAVE_OUT ${WORK}/seal_hex.out)
  stb_tool_call(NAME open_hex_stdin ARGS --hex open - EXIT 0
                STDIN ${WORK}/seal_hex.out OUT_MATCHES "^{\"status\":\"ok\"}\n$")
  stb_tool_call(NAME seal_most ARGS seal ${WORK}/most EXIT 0 OUT_SIZE 514 SAVE_OUT ${WORK}/seal_most.out)
  stb_tool_call(NAME open_most ARGS open ${WORK}/seal_most.out EXIT 0 OUT_MATCHES "^${most}\n$")
  stb_tool_call(NAME too_long ARGS seal ${WORK}/too-long EXIT 1
                ERR_MATCHES "^provision_seal: ${WORK}/too-long: text of 512 bytes, at most 511 fit a message\n$")
  stb_tool_call(NAME truncated_frame ARGS open --hex ${WORK}/short EXIT 1
                ERR_MATCHES "^provision_seal: ${WORK}/short: frame of 32 sealed bytes, 4 present, at most 512 allowed\n$")
  stb_tool_call(NAME not_hex ARGS open --hex - EXIT 1
                STDIN ${WORK}/not-hex ERR_MATCHES "^provision_seal: standard input: not pairs of hexadecimal digits\n$")
  stb_tool_call(NAME no_header ARGS open ${WORK}/one-byte EXIT 1
                ERR_MATCHES "^provision_seal: ${WORK}/one-byte: no frame header\n$")
elseif(TABLE STREQUAL "server")
  set(TOOL ${SERVER})
  set(refused EXIT 2 ERR_HAS "\nusage: provision_server ")
  set(at --listen 127.0.22.1 --port 18080)
  set(port "^provision_server: --port takes a number from 1 to 65535: ")
  set(requests "^provision_server: --requests takes a number from 0 to 4294967295: ")
  set(timeout "^provision_server: --timeout takes seconds from 1 to 86400: ")
  set(prefix "^provision_server: --serial-prefix takes at most 20 letters, digits, '-', '_' or '.': ")
  set(mac "^provision_server: --first-mac takes 12 hexadecimal digits: ")
  set(listen "^provision_server: --listen takes a loopback address \\(127.x.y.z\\): ")
  stb_tool_call(NAME help ARGS --help EXIT 0 OUT_MATCHES "${usage_server}")
  stb_tool_call(NAME version ARGS --version EXIT 0 OUT_MATCHES "^provision_server [0-9.]+\n$")
  stb_tool_call(NAME wrong_option ARGS ${at} --host x ${refused}
                ERR_MATCHES "^provision_server: unknown option: --host\n")
  stb_tool_call(NAME stray_argument ARGS ${at} 8080 ${refused}
                ERR_MATCHES "^provision_server: unexpected argument: 8080\n")
  stb_tool_call(NAME no_value ARGS ${at} --timeout ${refused}
                ERR_MATCHES "^provision_server: --timeout needs a value\n")
  stb_tool_call(NAME port_text ARGS ${at} --port 8080x ${refused} ERR_MATCHES "${port}8080x\n")
  stb_tool_call(NAME port_negative ARGS ${at} --port -1 ${refused} ERR_MATCHES "${port}-1\n")
  stb_tool_call(NAME port_empty ARGS ${at} --port "" ${refused} ERR_MATCHES "${port}\n")
  stb_tool_call(NAME port_exponent ARGS ${at} --port 1e3 ${refused} ERR_MATCHES "${port}1e3\n")
  stb_tool_call(NAME port_zero ARGS ${at} --port 0 ${refused} ERR_MATCHES "${port}0\n")
  stb_tool_call(NAME port_over ARGS ${at} --port 65536 ${refused} ERR_MATCHES "${port}65536\n")
  stb_tool_call(NAME port_spaced ARGS ${at} --port " 80" ${refused} ERR_MATCHES "${port} 80\n")
  stb_tool_call(NAME requests_text ARGS ${at} --requests one ${refused} ERR_MATCHES "${requests}one\n")
  stb_tool_call(NAME requests_over ARGS ${at} --requests 4294967296 ${refused} ERR_MATCHES "${requests}4294967296\n")
  stb_tool_call(NAME timeout_zero ARGS ${at} --timeout 0 ${refused} ERR_MATCHES "${timeout}0\n")
  stb_tool_call(NAME timeout_fraction ARGS ${at} --timeout 1.5 ${refused} ERR_MATCHES "${timeout}1.5\n")
  stb_tool_call(NAME timeout_over ARGS ${at} --timeout 86401 ${refused} ERR_MATCHES "${timeout}86401\n")
  stb_tool_call(NAME prefix_quote ARGS ${at} --serial-prefix "A\"B" ${refused} ERR_MATCHES "${prefix}A\"B\n")
  stb_tool_call(NAME prefix_long ARGS ${at} --serial-prefix ABCDEFGHIJKLMNOPQRSTU ${refused}
                ERR_MATCHES "${prefix}ABCDEFGHIJKLMNOPQRSTU\n")
  stb_tool_call(NAME mac_not_hex ARGS ${at} --first-mac zz ${refused} ERR_MATCHES "${mac}zz\n")
  stb_tool_call(NAME mac_short ARGS ${at} --first-mac 02a0b000000 ${refused} ERR_MATCHES "${mac}02a0b000000\n")
  stb_tool_call(NAME mac_long ARGS ${at} --first-mac 02a0b00000001 ${refused} ERR_MATCHES "${mac}02a0b00000001\n")
  stb_tool_call(NAME mac_prefixed ARGS ${at} --first-mac 0x02a0b00001 ${refused} ERR_MATCHES "${mac}0x02a0b00001\n")
  stb_tool_call(NAME listen_remote ARGS --listen 10.0.0.1 ${refused} ERR_MATCHES "${listen}10.0.0.1\n")
  stb_tool_call(NAME listen_name ARGS --listen localhost ${refused} ERR_MATCHES "${listen}localhost\n")
  # The last argument is checked before the server listens: no "listening".
  stb_tool_call(NAME checked_first ARGS ${at} --requests 1 --first-mac g00000000000 ${refused}
                ERR_MATCHES "${mac}g00000000000\n")

  # One exchange: a client reads the server's "listening" line from the
  # pipe, posts a sealed report (43 characters: 2 + 48 bytes), keeps the
  # reply's body, and passes on the rest of what the server printed.
  file(WRITE ${WORK}/report "{\"mac\":\"f0:1d:bc:00:00:01\",\"model\":\"TB-4K\"}")
  stb_tool_call(NAME report_sealed TOOL ${SEAL} ARGS seal ${WORK}/report EXIT 0
                OUT_SIZE 50 SAVE_OUT ${WORK}/report_sealed.out)
  file(WRITE ${WORK}/client.sh [=[
set -eu
IFS= read -r line
echo "$line"
exec 3<>/dev/tcp/127.0.22.1/18080
printf 'POST /systemcms/api/modify HTTP/1.1\r\nHost: 127.0.22.1\r\nContent-Length: %d\r\n\r\n' "$(wc -c <"$1")" >&3
cat "$1" >&3
IFS= read -r status <&3
echo "status: ${status%$'\r'}"
while IFS= read -r header <&3 && [ "${header%$'\r'}" != "" ]; do :; done
cat <&3 >"$2"
exec 3<&-
cat
]=])
  set(command ${EMULATOR} ${SERVER} ${at} --requests 1 --timeout 30 --serial-prefix TT-1 --first-mac 0A0B0C0D0E0F)
  execute_process(COMMAND ${command}
                  COMMAND bash ${WORK}/client.sh ${WORK}/report_sealed.out ${WORK}/reply
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULTS_VARIABLE results)
  set(expected "listening on 127.0.22.1:18080\nstatus: HTTP/1.1 200 OK\nreport: {\"mac\":\"f0:1d:bc:00:00:01\",\"model\":\"TB-4K\"}\n"
               "assigned: {\"sn\":\"TT-1000001\",\"mac\":\"0a0b0c0d0e0f\"}\nserved 1 exchanges\n")
  string(CONCAT expected ${expected})
  if(NOT results STREQUAL "0;0" OR NOT out STREQUAL expected)
    message(SEND_ERROR "exchange: exits ${results}\n--- output:\n${out}\n--- error:\n${err}")
  endif()
  stb_tool_call(NAME reply_opened TOOL ${SEAL} ARGS open ${WORK}/reply EXIT 0
                OUT_MATCHES "^{\"sn\":\"TT-1000001\",\"mac\":\"0a0b0c0d0e0f\"}\n$")
else()
  message(FATAL_ERROR "TABLE must be seal or server")
endif()
stb_tool_calls_end()
