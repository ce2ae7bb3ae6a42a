# The calls of hostdir_bootstrap_body (TOOL; under EMULATOR, '|'-separated,
# when set), one row each, on documents written under WORK: what the tool
# prints and its exit code. DEMO_BODY is the demo's host list. A refused
# document is sealed into nothing: standard output stays empty.
#
# Row: NAME <what> ARGS <arguments...> [STDIN <file>] EXIT <code>
#      [OUT_IS <text> | OUT_MATCHES <regex> | OUT_HAS <text>...]
#      [ERR_IS <text> | ERR_HAS <text>...]   (no OUT/ERR: empty)
#      [SAVE_OUT <file>]   (keeps standard output for later rows)
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

set(usage "usage: hostdir_bootstrap_body encode [FILE]   JSON host list to body\n")
set(tool "hostdir_bootstrap_body: ")
set(none "a box would take no host from it: ")

function(call)
  cmake_parse_arguments(PARSE_ARGV 0 row "" "NAME;EXIT;STDIN;OUT_IS;OUT_MATCHES;ERR_IS;SAVE_OUT"
                        "ARGS;OUT_HAS;ERR_HAS")
  if(NOT row_STDIN)
    set(row_STDIN /dev/null)
  endif()
  execute_process(COMMAND ${EMULATOR} ${TOOL} ${row_ARGS}
                  INPUT_FILE ${row_STDIN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
  if(row_SAVE_OUT)
    file(WRITE ${row_SAVE_OUT} "${out}")
  endif()
  set(wrong "")
  if(NOT rc STREQUAL row_EXIT)
    string(APPEND wrong "  exit ${rc}, expected ${row_EXIT}\n")
  endif()
  if(DEFINED row_OUT_MATCHES AND NOT out MATCHES "${row_OUT_MATCHES}")
    string(APPEND wrong "  stdout does not match ${row_OUT_MATCHES}\n")
  endif()
  foreach(stream out err)
    string(TOUPPER ${stream} key)
    if(DEFINED row_${key}_IS)
      if(NOT ${stream} STREQUAL row_${key}_IS)
        string(APPEND wrong "  std${stream} is not \"${row_${key}_IS}\"\n")
      endif()
    elseif(DEFINED row_${key}_HAS)
      foreach(text IN LISTS row_${key}_HAS)
        string(FIND "${${stream}}" "${text}" at)
        if(at LESS 0)
          string(APPEND wrong "  std${stream} lacks \"${text}\"\n")
        endif()
      endforeach()
    elseif(NOT DEFINED row_${key}_MATCHES AND NOT ${stream} STREQUAL "")
      string(APPEND wrong "  std${stream} is not empty\n")
    endif()
  endforeach()
  if(wrong)
    message(SEND_ERROR "hostdir_bootstrap_body ${row_NAME} (${row_ARGS}):\n${wrong}--- stdout\n${out}--- stderr\n${err}")
  else()
    message(STATUS "ok: ${row_NAME}")
  endif()
endfunction()

# Documents. One host that a box takes; then the ones every box ignores.
set(item [=[{"addr": "boot.example.net", "port": 80, "type": "http", "status": true}]=])
file(WRITE ${WORK}/one.json "{\"update_at\": \"2024-05-01\", \"self\": [${item}]}")
file(WRITE ${WORK}/not_json.json "{\"update_at\": ")
file(WRITE ${WORK}/self_empty.json [=[{"self":[]}]=])
file(WRITE ${WORK}/array.json "[1,2]")
file(WRITE ${WORK}/update_at_number.json "{\"update_at\": 20240501, \"self\": [${item}]}")
file(WRITE ${WORK}/no_update_at.json "{\"self\": [${item}]}")
file(WRITE ${WORK}/unserved.json "{\"update_at\": \"x\", \"fw_alpha\": [${item}], \"tv_kilo\": {\"addr\": \"a\"}}")
# Every item breaks one rule a box applies.
file(WRITE ${WORK}/bad_items.json [=[{"update_at": "x", "self": [
  {"addr": "a.example", "port": 0, "status": true},
  {"addr": "b.example", "status": true},
  {"addr": "c.example", "port": 80, "status": false},
  {"addr": "d.example", "port": 80, "status": "true"},
  {"addr": "e.example", "port": 80, "type": "gopher", "status": true},
  {"addr": "f.example", "ip": "192.000.002.0001", "port": 80, "status": true},
  {"id": "7", "addr": "g.example", "port": 80, "status": true},
  {"addr": "", "ip": "", "cname": "", "port": 80, "status": true},
  {"addr": "a-host-name-of-thirty-six-characters", "port": 80, "status": true},
  "h.example"]}]=])
# Counted as a box counts: member names in any letter case, a host listed
# twice (letter case aside) is one host, an item gives one host per text,
# the port keeps its low 16 bits, and types a box does not serve are left out.
file(WRITE ${WORK}/counted.json [=[{"UPDATE_AT": "x", "reconnect": false,
  "SELF": [{"addr": "boot.example.net", "ip": "192.0.2.1", "port": 80, "type": "HTTP", "status": true},
           {"addr": "BOOT.example.net", "port": 80, "status": true}],
  "tv_kilo": [{"cname": "live.example.net", "port": 65616, "status": true}],
  "fw_alpha": [{"addr": "fw.example.net", "port": 80, "status": true}]}]=])
# Larger than a bootstrap client accepts once sealed.
string(REPEAT "${item}," 200 many)
file(WRITE ${WORK}/too_big.json "{\"update_at\": \"x\", \"self\": [${many}${item}]}")
file(WRITE ${WORK}/not_hex.txt "0123 nope")
# One block under another key: hexadecimal, but nothing a box can read.
file(WRITE ${WORK}/other_key.txt "00112233445566778899aabbccddeeff")

call(NAME "help" ARGS --help EXIT 0 OUT_HAS "${usage}")
call(NAME "short help" ARGS -h EXIT 0 OUT_HAS "${usage}")
call(NAME "help after a command" ARGS encode --help EXIT 0 OUT_HAS "${usage}")
call(NAME "version" ARGS --version EXIT 0 OUT_IS "hostdir_bootstrap_body 1.0.0\n")
call(NAME "no command" EXIT 2 ERR_HAS "${tool}no command: encode or decode\n${usage}")
call(NAME "wrong command" ARGS seal EXIT 2 ERR_HAS "${tool}unknown command: seal\n${usage}")
call(NAME "wrong option" ARGS --key EXIT 2 ERR_HAS "${tool}unknown option: --key\n${usage}")
call(NAME "wrong option after a command" ARGS encode -x ${WORK}/one.json EXIT 2 ERR_HAS "${tool}unknown option: -x\n")
call(NAME "two files" ARGS encode ${WORK}/one.json ${WORK}/one.json EXIT 2
     ERR_HAS "${tool}one FILE at most: ${WORK}/one.json\n${usage}")
call(NAME "missing file" ARGS encode ${WORK}/missing.json EXIT 1
     ERR_IS "${tool}cannot open ${WORK}/missing.json: No such file or directory\n")

call(NAME "encode" ARGS encode ${WORK}/one.json EXIT 0 OUT_MATCHES "^[0-9a-f]+$" SAVE_OUT ${WORK}/one.body
     ERR_IS "${tool}a box takes 1 host: self 1\n")
call(NAME "encode standard input" ARGS encode - STDIN ${WORK}/one.json EXIT 0 OUT_MATCHES "^[0-9a-f]+$"
     ERR_IS "${tool}a box takes 1 host: self 1\n")
call(NAME "encode without FILE" ARGS encode STDIN ${WORK}/one.json EXIT 0 OUT_MATCHES "^[0-9a-f]+$"
     ERR_IS "${tool}a box takes 1 host: self 1\n")
call(NAME "the demo's host list" ARGS encode ${DEMO_BODY} EXIT 0 OUT_MATCHES "^[0-9a-f]+$"
     ERR_IS "${tool}a box takes 10 hosts: self 2, fw_delta 1, tv_juliet 2, tv_kilo 2, tv_lima 1, app_november 1, app_tango 1\n")
call(NAME "hosts counted as a box takes them" ARGS encode ${WORK}/counted.json EXIT 0 OUT_MATCHES "^[0-9a-f]+$"
     ERR_IS "${tool}a box takes 3 hosts: self 2, tv_kilo 1\n")
call(NAME "decode" ARGS decode ${WORK}/one.body EXIT 0
     OUT_HAS "\"update_at\":\t\"2024-05-01\"" "\"addr\":\t\"boot.example.net\"")
call(NAME "decode standard input" ARGS decode - STDIN ${WORK}/one.body EXIT 0 OUT_HAS "\"self\":")

call(NAME "not JSON" ARGS encode ${WORK}/not_json.json EXIT 1 ERR_IS "${tool}${WORK}/not_json.json: not a JSON document\n")
call(NAME "no update_at, empty self" ARGS encode - STDIN ${WORK}/self_empty.json EXIT 1
     ERR_IS "${tool}standard input: ${none}\"update_at\" is missing or not a string, so a box ignores the whole document\n")
call(NAME "an array" ARGS encode ${WORK}/array.json EXIT 1
     ERR_IS "${tool}${WORK}/array.json: ${none}the document is not a JSON object\n")
call(NAME "update_at a number" ARGS encode ${WORK}/update_at_number.json EXIT 1
     ERR_HAS "${none}\"update_at\" is missing or not a string")
call(NAME "no update_at" ARGS encode ${WORK}/no_update_at.json EXIT 1
     ERR_HAS "${none}\"update_at\" is missing or not a string")
call(NAME "only types a box does not serve" ARGS encode ${WORK}/unserved.json EXIT 1
     ERR_HAS "${none}the document lists no array of a type a box serves (self, fw_delta, tv_juliet, tv_kilo, tv_lima, app_tango, app_november)\n")
call(NAME "every item skipped" ARGS encode ${WORK}/bad_items.json EXIT 1
     ERR_HAS "${none}no item of the types a box serves passes its checks")
call(NAME "too big" ARGS encode ${WORK}/too_big.json EXIT 1 ERR_HAS "the body would exceed 18432 bytes\n")
call(NAME "decode not hexadecimal" ARGS decode ${WORK}/not_hex.txt EXIT 1 ERR_HAS "not hexadecimal text\n")
call(NAME "decode under another key" ARGS decode ${WORK}/other_key.txt EXIT 1
     ERR_HAS "does not decrypt to a JSON document under the response key\n")
