# The calls of hostdir_bootstrap_body (TOOL; under EMULATOR when set), one
# row each (testing/tool_calls.cmake), on documents written under WORK: what
# the tool prints and its exit code. DEMO_BODY is the demo's host list. A
# refused document is sealed into nothing: standard output stays empty.
include(${CMAKE_CURRENT_LIST_DIR}/../../testing/tool_calls.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

set(usage "usage: hostdir_bootstrap_body encode [FILE]   JSON host list to body\n")
set(tool "hostdir_bootstrap_body: ")
set(none "a box would take no host from it: ")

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

stb_tool_call(NAME "help" ARGS --help EXIT 0 OUT_HAS "${usage}")
stb_tool_call(NAME "short help" ARGS -h EXIT 0 OUT_HAS "${usage}")
stb_tool_call(NAME "help after a command" ARGS encode --help EXIT 0 OUT_HAS "${usage}")
stb_tool_call(NAME "version" ARGS --version EXIT 0 OUT_IS "hostdir_bootstrap_body 1.0.0\n")
stb_tool_call(NAME "no command" EXIT 2 ERR_HAS "${tool}no command: encode or decode\n${usage}")
stb_tool_call(NAME "wrong command" ARGS seal EXIT 2 ERR_HAS "${tool}unknown command: seal\n${usage}")
stb_tool_call(NAME "wrong option" ARGS --key EXIT 2 ERR_HAS "${tool}unknown option: --key\n${usage}")
stb_tool_call(NAME "wrong option after a command" ARGS encode -x ${WORK}/one.json EXIT 2 ERR_HAS "${tool}unknown option: -x\n")
stb_tool_call(NAME "two files" ARGS encode ${WORK}/one.json ${WORK}/one.json EXIT 2
              ERR_HAS "${tool}one FILE at most: ${WORK}/one.json\n${usage}")
stb_tool_call(NAME "missing file" ARGS encode ${WORK}/missing.json EXIT 1
              ERR_IS "${tool}cannot open ${WORK}/missing.json: No such file or directory\n")

stb_tool_call(NAME "encode" ARGS encode ${WORK}/one.json EXIT 0 OUT_MATCHES "^[0-9a-f]+$" SAVE_OUT ${WORK}/one.body
              ERR_IS "${tool}a box takes 1 host: self 1\n")
stb_tool_call(NAME "encode standard input" ARGS encode - STDIN ${WORK}/one.json EXIT 0 OUT_MATCHES "^[0-9a-f]+$"
              ERR_IS "${tool}a box takes 1 host: self 1\n")
stb_tool_call(NAME "encode without FILE" ARGS encode STDIN ${WORK}/one.json EXIT 0 OUT_MATCHES "^[0-9a-f]+$"
              ERR_IS "${tool}a box takes 1 host: self 1\n")
stb_tool_call(NAME "the demo's host list" ARGS encode ${DEMO_BODY} EXIT 0 OUT_MATCHES "^[0-9a-f]+$"
              ERR_IS "${tool}a box takes 10 hosts: self 2, fw_delta 1, tv_juliet 2, tv_kilo 2, tv_lima 1, app_november 1, app_tango 1\n")
stb_tool_call(NAME "hosts counted as a box takes them" ARGS encode ${WORK}/counted.json EXIT 0 OUT_MATCHES "^[0-9a-f]+$"
              ERR_IS "${tool}a box takes 3 hosts: self 2, tv_kilo 1\n")
stb_tool_call(NAME "decode" ARGS decode ${WORK}/one.body EXIT 0
              OUT_HAS "\"update_at\":\t\"2024-05-01\"" "\"addr\":\t\"boot.example.net\"")
stb_tool_call(NAME "decode standard input" ARGS decode - STDIN ${WORK}/one.body EXIT 0 OUT_HAS "\"self\":")

stb_tool_call(NAME "not JSON" ARGS encode ${WORK}/not_json.json EXIT 1 ERR_IS "${tool}${WORK}/not_json.json: not a JSON document\n")
stb_tool_call(NAME "no update_at, empty self" ARGS encode - STDIN ${WORK}/self_empty.json EXIT 1
              ERR_IS "${tool}standard input: ${none}\"update_at\" is missing or not a string, so a box ignores the whole document\n")
stb_tool_call(NAME "an array" ARGS encode ${WORK}/array.json EXIT 1
              ERR_IS "${tool}${WORK}/array.json: ${none}the document is not a JSON object\n")
stb_tool_call(NAME "update_at a number" ARGS encode ${WORK}/update_at_number.json EXIT 1
              ERR_HAS "${none}\"update_at\" is missing or not a string")
stb_tool_call(NAME "no update_at" ARGS encode ${WORK}/no_update_at.json EXIT 1
              ERR_HAS "${none}\"update_at\" is missing or not a string")
stb_tool_call(NAME "only types a box does not serve" ARGS encode ${WORK}/unserved.json EXIT 1
              ERR_HAS "${none}the document lists no array of a type a box serves (self, fw_delta, tv_juliet, tv_kilo, tv_lima, app_tango, app_november)\n")
stb_tool_call(NAME "every item skipped" ARGS encode ${WORK}/bad_items.json EXIT 1
              ERR_HAS "${none}no item of the types a box serves passes its checks")
stb_tool_call(NAME "too big" ARGS encode ${WORK}/too_big.json EXIT 1 ERR_HAS "the body would exceed 18432 bytes\n")
stb_tool_call(NAME "decode not hexadecimal" ARGS decode ${WORK}/not_hex.txt EXIT 1 ERR_HAS "not hexadecimal text\n")
stb_tool_call(NAME "decode under another key" ARGS decode ${WORK}/other_key.txt EXIT 1
              ERR_HAS "does not decrypt to a JSON document under the response key\n")
stb_tool_calls_end()
