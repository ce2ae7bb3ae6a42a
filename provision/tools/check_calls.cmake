# The calls of the provisioning tools, one table per tool:
#   cmake -DTABLE=seal   -DSEAL=<provision_seal> [-DEMULATOR=<cmd>] -DWORK=<dir> -P check_calls.cmake
#   cmake -DTABLE=server -DSEAL=<provision_seal> -DSERVER=<provision_server> [-DEMULATOR=<cmd>] -DWORK=<dir> -P ...
# Each row runs the tool once: its arguments, its standard input (none:
# empty), the exit code it must give, and patterns its standard output and
# error must match. A wrong call (exit 2) must also print the usage on
# standard error and nothing on standard output.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# call(<row> <tool> EXIT <code> [IN <file>] [OUT <regex>] [ERR <regex>] [SAME <file>] [SIZE <bytes>]
#      ARGS <arg>...)
# SAME: standard output must have the bytes of <file>; SIZE: that many bytes.
# Standard output is kept in <WORK>/<row>.out for later rows.
function(call row tool)
  cmake_parse_arguments(PARSE_ARGV 2 c "" "EXIT;IN;OUT;ERR;SAME;SIZE" "ARGS")
  get_filename_component(name ${tool} NAME)
  if(NOT c_IN)
    set(c_IN /dev/null)
  endif()
  # Each argument quoted as it is, empty ones included.
  set(command "")
  foreach(arg IN LISTS EMULATOR tool c_ARGS)
    string(APPEND command " [==[${arg}]==]")
  endforeach()
  cmake_language(EVAL CODE "execute_process(COMMAND ${command} INPUT_FILE [==[${c_IN}]==]
                           OUTPUT_FILE [==[${WORK}/${row}.out]==] ERROR_VARIABLE err RESULT_VARIABLE rc)")
  file(READ ${WORK}/${row}.out out)
  set(wrong "")
  if(NOT rc STREQUAL c_EXIT)
    string(APPEND wrong " exit ${rc}, not ${c_EXIT};")
  endif()
  if(DEFINED c_OUT AND NOT out MATCHES "${c_OUT}")
    string(APPEND wrong " output does not match '${c_OUT}';")
  endif()
  if(DEFINED c_ERR AND NOT err MATCHES "${c_ERR}")
    string(APPEND wrong " error does not match '${c_ERR}';")
  endif()
  if(c_EXIT EQUAL 2 AND (NOT err MATCHES "\nusage: ${name} " OR NOT out STREQUAL ""))
    string(APPEND wrong " a wrong call gives the usage on standard error only;")
  endif()
  if(c_SAME)
    file(SHA256 ${WORK}/${row}.out got)
    file(SHA256 ${c_SAME} want)
    if(NOT got STREQUAL want)
      string(APPEND wrong " output differs from ${c_SAME};")
    endif()
  endif()
  if(c_SIZE)
    file(SIZE ${WORK}/${row}.out size)
    if(NOT size EQUAL c_SIZE)
      string(APPEND wrong " ${size} bytes of output, not ${c_SIZE};")
    endif()
  endif()
  if(wrong)
    list(JOIN c_ARGS " " shown)
    message(SEND_ERROR "${row}: ${name} ${shown}:${wrong}\n--- output:\n${out}\n--- error:\n${err}")
  endif()
endfunction()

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
  set(t ${SEAL})
  call(help             ${t} EXIT 0 OUT "${usage_seal}" ERR "^$"                                ARGS --help)
  call(help_short       ${t} EXIT 0 OUT "${usage_seal}"                                         ARGS -h)
  call(version          ${t} EXIT 0 OUT "^provision_seal [0-9.]+\n$"                            ARGS --version)
  call(no_command       ${t} EXIT 2 ERR "^provision_seal: no command given \\(seal or open\\)\n" ARGS)
  call(wrong_command    ${t} EXIT 2 ERR "^provision_seal: unknown command \\(seal or open\\): close\n" ARGS close)
  call(wrong_option     ${t} EXIT 2 ERR "^provision_seal: unknown option: --raw\n"              ARGS seal --raw ${WORK}/text)
  call(two_files        ${t} EXIT 2 ERR "^provision_seal: one FILE only, a second one given: ${WORK}/status\n"
                                                                                                ARGS seal ${WORK}/text ${WORK}/status)
  call(missing_file     ${t} EXIT 1 ERR "^provision_seal: cannot open ${WORK}/missing: No such file or directory\n$"
                                                                                                ARGS open ${WORK}/missing)
  call(directory        ${t} EXIT 1 ERR "^provision_seal: cannot read ${WORK}: Is a directory\n$"  ARGS seal ${WORK})
  # A 37-character text frames to 2 + 48 bytes; ECB under a fixed key seals
  # the same text to the same bytes, from a file or from standard input.
  call(seal             ${t} EXIT 0 SIZE 50                                                     ARGS seal ${WORK}/text)
  call(seal_stdin       ${t} EXIT 0 IN ${WORK}/text SAME ${WORK}/seal.out                      ARGS seal -)
  call(seal_no_file     ${t} EXIT 0 IN ${WORK}/text SAME ${WORK}/seal.out                      ARGS seal)
  call(open             ${t} EXIT 0 OUT "^${report}\n$"                                         ARGS open ${WORK}/seal.out)
  call(open_stdin       ${t} EXIT 0 IN ${WORK}/seal.out OUT "^${report}\n$"                     ARGS open -)
  call(seal_hex         ${t} EXIT 0 OUT "^0010[0-9a-f]+\n$" SIZE 37                             ARGS seal --hex ${WORK}/status)
  call(open_hex_stdin   ${t} EXIT 0 IN ${WORK}/seal_hex.out OUT "^{\"status\":\"ok\"}\n$"       ARGS --hex open -)
  call(seal_most        ${t} EXIT 0 SIZE 514                                                    ARGS seal ${WORK}/most)
  call(open_most        ${t} EXIT 0 OUT "^${most}\n$"                                           ARGS open ${WORK}/seal_most.out)
  call(too_long         ${t} EXIT 1 OUT "^$" ERR "^provision_seal: ${WORK}/too-long: text of 512 bytes, at most 511 fit a message\n$"
                                                                                                ARGS seal ${WORK}/too-long)
  call(truncated_frame  ${t} EXIT 1 OUT "^$" ERR "^provision_seal: ${WORK}/short: frame of 32 sealed bytes, 4 present, at most 512 allowed\n$"
                                                                                                ARGS open --hex ${WORK}/short)
  call(not_hex          ${t} EXIT 1 IN ${WORK}/not-hex ERR "^provision_seal: standard input: not pairs of hexadecimal digits\n$"
                                                                                                ARGS open --hex -)
  call(no_header        ${t} EXIT 1 ERR "^provision_seal: ${WORK}/one-byte: no frame header\n$" ARGS open ${WORK}/one-byte)
elseif(TABLE STREQUAL "server")
  set(t ${SERVER})
  set(at --listen 127.0.22.1 --port 18080)
  set(port "^provision_server: --port takes a number from 1 to 65535: ")
  set(requests "^provision_server: --requests takes a number from 0 to 4294967295: ")
  set(timeout "^provision_server: --timeout takes seconds from 1 to 86400: ")
  set(prefix "^provision_server: --serial-prefix takes at most 20 letters, digits, '-', '_' or '.': ")
  set(mac "^provision_server: --first-mac takes 12 hexadecimal digits: ")
  set(listen "^provision_server: --listen takes a loopback address \\(127.x.y.z\\): ")
  call(help             ${t} EXIT 0 OUT "${usage_server}" ERR "^$"                    ARGS --help)
  call(version          ${t} EXIT 0 OUT "^provision_server [0-9.]+\n$"                ARGS --version)
  call(wrong_option     ${t} EXIT 2 ERR "^provision_server: unknown option: --host\n" ARGS ${at} --host x)
  call(stray_argument   ${t} EXIT 2 ERR "^provision_server: unexpected argument: 8080\n" ARGS ${at} 8080)
  call(no_value         ${t} EXIT 2 ERR "^provision_server: --timeout needs a value\n" ARGS ${at} --timeout)
  call(port_text        ${t} EXIT 2 ERR "${port}8080x\n"                             ARGS ${at} --port 8080x)
  call(port_negative    ${t} EXIT 2 ERR "${port}-1\n"                                ARGS ${at} --port -1)
  call(port_empty       ${t} EXIT 2 ERR "${port}\n"                                  ARGS ${at} --port "")
  call(port_exponent    ${t} EXIT 2 ERR "${port}1e3\n"                               ARGS ${at} --port 1e3)
  call(port_zero        ${t} EXIT 2 ERR "${port}0\n"                                 ARGS ${at} --port 0)
  call(port_over        ${t} EXIT 2 ERR "${port}65536\n"                             ARGS ${at} --port 65536)
  call(port_spaced      ${t} EXIT 2 ERR "${port} 80\n"                               ARGS ${at} --port " 80")
  call(requests_text    ${t} EXIT 2 ERR "${requests}one\n"                           ARGS ${at} --requests one)
  call(requests_over    ${t} EXIT 2 ERR "${requests}4294967296\n"                    ARGS ${at} --requests 4294967296)
  call(timeout_zero     ${t} EXIT 2 ERR "${timeout}0\n"                              ARGS ${at} --timeout 0)
  call(timeout_fraction ${t} EXIT 2 ERR "${timeout}1.5\n"                            ARGS ${at} --timeout 1.5)
  call(timeout_over     ${t} EXIT 2 ERR "${timeout}86401\n"                          ARGS ${at} --timeout 86401)
  call(prefix_quote     ${t} EXIT 2 ERR "${prefix}A\"B\n"                            ARGS ${at} --serial-prefix "A\"B")
  call(prefix_long      ${t} EXIT 2 ERR "${prefix}ABCDEFGHIJKLMNOPQRSTU\n"           ARGS ${at} --serial-prefix ABCDEFGHIJKLMNOPQRSTU)
  call(mac_not_hex      ${t} EXIT 2 ERR "${mac}zz\n"                                 ARGS ${at} --first-mac zz)
  call(mac_short        ${t} EXIT 2 ERR "${mac}02a0b000000\n"                        ARGS ${at} --first-mac 02a0b000000)
  call(mac_long         ${t} EXIT 2 ERR "${mac}02a0b00000001\n"                      ARGS ${at} --first-mac 02a0b00000001)
  call(mac_prefixed     ${t} EXIT 2 ERR "${mac}0x02a0b00001\n"                       ARGS ${at} --first-mac 0x02a0b00001)
  call(listen_remote    ${t} EXIT 2 ERR "${listen}10.0.0.1\n"                        ARGS --listen 10.0.0.1)
  call(listen_name      ${t} EXIT 2 ERR "${listen}localhost\n"                       ARGS --listen localhost)
  # The last argument is checked before the server listens: no "listening".
  call(checked_first    ${t} EXIT 2 ERR "${mac}g00000000000\n"                       ARGS ${at} --requests 1 --first-mac g00000000000)

  # One exchange: a client reads the server's "listening" line from the
  # pipe, posts a sealed report, keeps the reply's body, and passes on the
  # rest of what the server printed.
  file(WRITE ${WORK}/report "{\"mac\":\"f0:1d:bc:00:00:01\",\"model\":\"TB-4K\"}")
  call(report_sealed    ${SEAL} EXIT 0                                                 ARGS seal ${WORK}/report)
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
  call(reply_opened     ${SEAL} EXIT 0 OUT "^{\"sn\":\"TT-1000001\",\"mac\":\"0a0b0c0d0e0f\"}\n$" ARGS open ${WORK}/reply)
else()
  message(FATAL_ERROR "TABLE must be seal or server")
endif()
