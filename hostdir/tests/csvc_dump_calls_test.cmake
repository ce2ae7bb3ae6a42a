# The calls of csvc_dump (TOOL; under EMULATOR when set), one row each
# (testing/tool_calls.cmake), on store files of known content written under
# WORK: what the tool prints and its exit code.
include(${CMAKE_CURRENT_LIST_DIR}/../../testing/tool_calls.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# Store files: a plain one-entry file (below 16 bytes nothing is enciphered),
# the same with a broken CRC, one whose header announces more than it holds,
# one that announces no content, and one too short for a header. The entry: self, INUSE, port 80, http, NVM;
# host "abcdefghij"; its CRC is 0xb2e362ac.
set(good "0000000f" "b2e362ac" "41280011" "6162636465666768696a00" "00")
set(bad_crc "0000000f" "b2e362ad" "41280011" "6162636465666768696a00" "00")
set(cut "00000040" "b2e362ac" "41280011")
set(short "0000000f")
set(no_content "00000000" "00000000" "41280011")
foreach(name good bad_crc cut short no_content)
  string(JOIN "" hex ${${name}})
  string(REGEX REPLACE "(..)" "\\\\x\\1" fmt "${hex}")
  execute_process(COMMAND printf "${fmt}" OUTPUT_FILE ${WORK}/${name}.dat)
endforeach()
# The box's store where the tool looks without FILE.
file(MAKE_DIRECTORY ${WORK}/root/data/data/com.example.quorel)
file(COPY_FILE ${WORK}/good.dat ${WORK}/root/data/data/com.example.quorel/csvc.dat)

set(usage "usage: csvc_dump [FILE]\n")
set(entry "  self         http      80  abcdefghij                          NVM\n")

# The box's root holds no store unless a row gives its own.
set(ENV{STB_ROOT} ${WORK}/no-root)

stb_tool_call(NAME "help" ARGS --help EXIT 0 OUT_HAS "${usage}")
stb_tool_call(NAME "short help" ARGS -h EXIT 0 OUT_HAS "${usage}")
stb_tool_call(NAME "help after a file" ARGS ${WORK}/good.dat --help EXIT 0 OUT_HAS "${usage}")
stb_tool_call(NAME "version" ARGS --version EXIT 0 OUT_IS "csvc_dump 1.0.0\n")
stb_tool_call(NAME "wrong option" ARGS --all EXIT 2 ERR_HAS "csvc_dump: unknown option: --all\n${usage}")
stb_tool_call(NAME "wrong option after a file" ARGS ${WORK}/good.dat -v EXIT 2 ERR_HAS "csvc_dump: unknown option: -v\n")
stb_tool_call(NAME "two files" ARGS ${WORK}/good.dat ${WORK}/bad_crc.dat EXIT 2
              ERR_HAS "csvc_dump: one store file at most: ${WORK}/bad_crc.dat\n${usage}")
stb_tool_call(NAME "missing file" ARGS ${WORK}/missing.dat EXIT 1
              ERR_IS "csvc_dump: cannot open ${WORK}/missing.dat: No such file or directory\n")
stb_tool_call(NAME "a directory" ARGS ${WORK} EXIT 1 ERR_HAS "csvc_dump: cannot read ${WORK}: Is a directory\n")
stb_tool_call(NAME "good file" ARGS ${WORK}/good.dat EXIT 0
              OUT_IS "${WORK}/good.dat: 24 bytes\n  compressed length 0, raw length 15, CRC 0xb2e362ac\n  CRC holds\n${entry}  1 entry\n")
stb_tool_call(NAME "standard input" ARGS - STDIN ${WORK}/good.dat EXIT 0
              OUT_HAS "standard input: 24 bytes\n" "  CRC holds\n" "${entry}")
stb_tool_call(NAME "the box's store" ENV STB_ROOT=${WORK}/root EXIT 0
              OUT_HAS "${WORK}/root/data/data/com.example.quorel/csvc.dat: 24 bytes\n" "${entry}")
stb_tool_call(NAME "broken CRC" ARGS ${WORK}/bad_crc.dat EXIT 1
              OUT_HAS "  CRC does not hold (content gives 0xb2e362ac): the library ignores this file\n" "${entry}"
              ERR_IS "csvc_dump: ${WORK}/bad_crc.dat: the CRC does not hold\n")
stb_tool_call(NAME "header beyond the file" ARGS ${WORK}/cut.dat EXIT 1
              OUT_HAS "raw length 64" ERR_IS "csvc_dump: ${WORK}/cut.dat: the header announces more than the file holds\n")
stb_tool_call(NAME "no content" ARGS ${WORK}/no_content.dat EXIT 1
              OUT_HAS "  the header announces no content (raw length 0): the library ignores this file\n"
              ERR_IS "csvc_dump: ${WORK}/no_content.dat: the header announces no content\n")
stb_tool_call(NAME "no header" ARGS - STDIN ${WORK}/short.dat EXIT 1
              OUT_HAS "too short for the 8-byte header"
              ERR_IS "csvc_dump: standard input: too short for the 8-byte header\n")
stb_tool_calls_end()
