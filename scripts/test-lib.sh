#!/usr/bin/env bash
# Shared by scripts/test and its stages in scripts/test.d/ (sourced, with
# $root set to the tree): where the full logs go, the counts of a ctest run,
# its skipped tests with their reasons, the whole output of its failed tests,
# and the summary's lines.
#
# A stage writes everything to its log, $STB_TEST_LOG_DIR/<stage>.log
# (default build/logs/), and prints only what a reader must see: skipped
# tests with their reasons, failed tests' output and failed checks. It hands
# its counts to scripts/test through the file $STB_TEST_RESULT ("tests passed
# failed skipped"; a stage that skips nothing may leave out the last); run by
# hand, it prints them.
#
# Run, not sourced: scripts/test-lib.sh --self-test checks the counting and
# the summary against a ctest log of its own.

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  root=$(cd "$(dirname "$0")/.." && pwd)
  stb_scratch=$(mktemp -d /tmp/stb-test-lib-XXXXXX)
  trap 'rm -rf "$stb_scratch"' EXIT
  # The self-test writes nothing into the tree.
  STB_TEST_LOG_DIR=$stb_scratch/logs
fi
STB_TEST_LOG_DIR=${STB_TEST_LOG_DIR:-$root/build/logs}
mkdir -p "$STB_TEST_LOG_DIR"

# stb_ctest_counts LOG: "tests passed failed skipped" summed over the ctest
# runs in LOG. ctest's summary line ("94% tests passed, 1 tests failed out of
# 16") counts a skipped test as passed; the skipped ones are those its "did
# not run" list marks (Skipped) (a disabled test is in no count, a test that
# could not start is failed).
stb_ctest_counts() {
  awk '
    match($0, /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$/) {
      n = split($0, w, " "); failed += w[4]; total += w[n]; next
    }
    /^The following tests did not run:$/ { list = 1; next }
    list && /^[ \t]*[0-9]+ - .* \(Skipped\)$/ { skipped++; next }
    list && !/^[ \t]*[0-9]+ - / { list = 0 }
    END { print total + 0, total - failed - skipped, failed + 0, skipped + 0 }' "$1"
}

# stb_ctest_skipped CTEST_OUTPUT BUILD_DIR: one line per test that ctest
# skipped in the run whose output is CTEST_OUTPUT, "  skipped NAME: REASON".
# The reason is GoogleTest's skip message in the test's output as
# BUILD_DIR's LastTest.log recorded it, or else the output's last line (a
# test skipped by its exit status says why last).
stb_ctest_skipped() {
  local out=$1 dir=$2 names
  names=$(awk '
    /^The following tests did not run:$/ { list = 1; next }
    list && /^[ \t]*[0-9]+ - .* \(Skipped\)$/ {
      sub(/^[ \t]*[0-9]+ - /, ""); sub(/ \(Skipped\)$/, ""); print; next
    }
    list && !/^[ \t]*[0-9]+ - / { list = 0 }' "$out")
  [ -n "$names" ] || return 0
  if [ ! -f "$dir/Testing/Temporary/LastTest.log" ]; then
    sed 's/^/  skipped /; s/$/: no output recorded/' <<<"$names"
    return 0
  fi
  awk -v names="$names" '
    BEGIN { n = split(names, order, "\n"); for (i = 1; i <= n; i++) wanted[order[i]] = 1 }
    /^[0-9]+\/[0-9]+ Test: / {
      name = substr($0, index($0, "Test: ") + 6)
      on = (name in wanted); output = 0; gtest = 0; msg = ""; last = ""
      next
    }
    !on { next }
    !output && $0 == "Output:" { output = 1; getline; next }
    output && $0 == "<end of output>" {
      reason[name] = gtest ? (msg != "" ? msg : "no reason given") : (last != "" ? last : "no reason given")
      on = 0; next
    }
    !output { next }
    /: Skipped$/ { gtest = 1; grab = 1; next }
    /^\[  SKIPPED \]/ { grab = 0; next }
    grab && NF { msg = msg (msg != "" ? " " : "") $0; next }
    NF { last = $0 }
    END {
      for (i = 1; i <= n; i++)
        printf "  skipped %s: %s\n", order[i], (order[i] in reason ? reason[order[i]] : "no output recorded")
    }' "$dir/Testing/Temporary/LastTest.log"
}

# stb_ctest BUILD_DIR LOG CTEST [ARGS...]: runs the ctest command (from the
# tree's root, where the test presets are) for BUILD_DIR, its output appended
# to LOG; then prints the tests it skipped, with their reasons, and the whole
# output of every test that failed, as ctest recorded it. Returns ctest's
# status.
stb_ctest() {
  local dir=$1 log=$2; shift 2
  rm -f "$dir"/Testing/Temporary/LastTestsFailed*.log
  local rc=0 before
  before=$(stat -c %s "$log" 2>/dev/null || echo 0)
  (cd "$root" && "$@") >>"$log" 2>&1 || rc=$?
  stb_ctest_skipped <(tail -c +$((before + 1)) "$log") "$dir"
  stb_failed_output "$dir"
  return "$rc"
}

# stb_failed_output BUILD_DIR: the failed tests of the last ctest run in
# BUILD_DIR, each with its command and whole output.
stb_failed_output() {
  local dir=$1 failed
  failed=$(ls "$dir"/Testing/Temporary/LastTestsFailed*.log 2>/dev/null | head -n 1)
  [ -n "$failed" ] || return 0
  local name
  while IFS= read -r name; do
    name=${name#*:}
    [ -n "$name" ] || continue
    echo "----- failed: $name"
    awk -v name="$name" '
      $0 ~ /^[0-9]+\/[0-9]+ Test: / && substr($0, index($0, "Test: ") + 6) == name { on = 1 }
      on { print }
      on && index($0, "\"" name "\" time elapsed:") == 1 { exit }' "$dir/Testing/Temporary/LastTest.log"
  done <"$failed"
}

# stb_result STAGE TESTS PASSED FAILED [SKIPPED]: the stage's counts for
# scripts/test (PASSED leaves out the skipped tests).
stb_result() {
  local skipped=${5:-0}
  if [ -n "${STB_TEST_RESULT:-}" ]; then
    echo "$2 $3 $4 $skipped" >"$STB_TEST_RESULT"
  else
    local also=""
    ((skipped == 0)) || also=", $skipped skipped"
    echo "$1: $2 tests, $3 passed, $4 failed$also (log: ${STB_TEST_LOG_DIR#"$root"/}/$1.log)"
  fi
}

# stb_read_result FILE: "tests passed failed skipped" from a stage's result
# file; nothing when the stage wrote none.
stb_read_result() {
  local tests passed failed skipped
  [ -s "$1" ] || return 0
  read -r tests passed failed skipped <"$1"
  echo "${tests:-0} ${passed:-0} ${failed:-0} ${skipped:-0}"
}

# stb_stage_line STATUS TESTS FAILED SKIPPED SECONDS LOG: what follows a
# stage's name on its line while scripts/test runs.
stb_stage_line() {
  local status=$1 tests=$2 failed=$3 skipped=$4 seconds=$5 log=$6 also=""
  ((skipped == 0)) || also=", $skipped skipped"
  if [ "$status" = passed ]; then
    printf '%s, %s tests%s, %s s\n' "$status" "$tests" "$also" "$seconds"
  else
    printf '%s (%s tests, %s failed%s, %s s; log: %s)\n' "$status" "$tests" "$failed" "$also" "$seconds" "$log"
  fi
}

# stb_table ROW...: the table of the stages, each ROW
# "name|status|tests|passed|failed|skipped|seconds", and their sum.
stb_table() {
  local row name status tests passed failed skipped seconds
  local -a total=(0 0 0 0 0)
  printf '%-14s %-20s %7s %7s %7s %7s %7s\n' stage result tests passed failed skipped time
  for row in "$@"; do
    IFS='|' read -r name status tests passed failed skipped seconds <<<"$row"
    printf '%-14s %-20s %7s %7s %7s %7s %6ss\n' "$name" "$status" "$tests" "$passed" "$failed" "$skipped" "$seconds"
    total=($((total[0] + tests)) $((total[1] + passed)) $((total[2] + failed)) $((total[3] + skipped))
           $((total[4] + seconds)))
  done
  printf '%-14s %-20s %7s %7s %7s %7s %6ss\n' all "" "${total[@]}"
}

# stb_build_errors LOG: what a failed configure or build said (the CMake
# errors, or ninja's failed commands with their compiler messages).
stb_build_errors() {
  if grep -q '^FAILED: ' "$1"; then
    # Each failed command and what the compiler said, without ninja's
    # progress lines between them.
    awk '/^FAILED: / { on = 1 } /^\[[0-9]+\/[0-9]+\] / || /^ninja: / { on = 0 } on' "$1" | head -n 150
  elif grep -q 'CMake Error' "$1"; then
    grep -A 12 'CMake Error' "$1" | head -n 80
  else
    tail -n 40 "$1"
  fi
}

# stb_bundled_symbols NM LIBRARY: the names of cJSON, libcurl and libcrypto
# (OpenSSL's internal ossl_ too) among the library's dynamic symbols,
# defined or undefined, one a line. A library with them linked in has none:
# defined, another copy in the process could take them; undefined, ours
# would go to another copy.
stb_bundled_symbols() {
  "$1" -D "$2" | awk '{ print $NF }' | sed 's/@.*//' |
    grep -E '^(cJSON_|curl_|Curl_|AES_|OPENSSL_|CRYPTO_|EVP_|ERR_|ossl_)' | sort -u || true
}

# --self-test: a stage log of two ctest runs and the build folder of the
# first, with a failed test, tests skipped by GoogleTest and by exit status,
# a disabled one and one that could not start; then what the summary makes
# of them, against the lines written out here.
stb_self_test() {
  local t=$stb_scratch checks=0 bad=0
  # expect WHAT GOT WANT
  expect() {
    checks=$((checks + 1))
    [ "$2" = "$3" ] && return 0
    bad=$((bad + 1))
    printf 'test-lib: self-test: %s:\n--- got\n%s\n--- want\n%s\n' "$1" "$2" "$3" >&2
  }
  mkdir -p "$t/b/Testing/Temporary"
  cat >"$t/run1.out" <<'LOG'
Test project /b
1/5 Test #1: s.a.ok ...........................   Passed    0.02 sec
2/5 Test #2: s.net.resolver ...................***Skipped   0.02 sec
3/5 Test #3: s.a.bad ..........................***Failed    0.01 sec
oops
  9 - not.a.list (Skipped)
4/5 Test #5: s.tool.fuse ......................***Skipped   0.01 sec
5/5 Test #6: s.a.missing ......................***Not Run   0.00 sec

40% tests passed, 2 tests failed out of 5

Total Test time (real) =   0.03 sec

The following tests did not run:
	  2 - s.net.resolver (Skipped)
	  4 - s.a.disabled (Disabled)
	  5 - s.tool.fuse (Skipped)

The following tests FAILED:
	  3 - s.a.bad (Failed)
	  6 - s.a.missing (Not Run)
Errors while running CTest
LOG
  cat >"$t/run2.out" <<'LOG'
Test project /b2
1/3 Test #1: s.b.one ..........................   Passed    0.01 sec
2/3 Test #2: s.b.two ..........................   Passed    0.01 sec
3/3 Test #3: s.b.root .........................***Skipped   0.01 sec

100% tests passed, 0 tests failed out of 3

The following tests did not run:
	  3 - s.b.root (Skipped)
LOG
  cat "$t/run1.out" "$t/run2.out" >"$t/stage.log"
  cat >"$t/b/Testing/Temporary/LastTest.log" <<'LOG'
Start testing: Jan 01 01:36 UTC
----------------------------------------------------------
2/5 Testing: s.net.resolver
2/5 Test: s.net.resolver
Command: "/b/t" "--gtest_filter=net.resolver"
Directory: /b
"s.net.resolver" start time: Jan 01 01:36 UTC
Output:
----------------------------------------------------------
[ RUN      ] net.resolver
/src/t.cpp:3: Skipped
no private mount and network namespace
for a resolver of the test's own

[  SKIPPED ] net.resolver (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] net.resolver
<end of output>
Test time =   0.02 sec
----------------------------------------------------------
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
"s.net.resolver" end time: Jan 01 01:36 UTC
"s.net.resolver" time elapsed: 00:00:00
----------------------------------------------------------

3/5 Testing: s.a.bad
3/5 Test: s.a.bad
Command: "/usr/bin/sh" "-c" "echo oops; exit 1"
Directory: /b
"s.a.bad" start time: Jan 01 01:36 UTC
Output:
----------------------------------------------------------
oops
<end of output>
Test time =   0.01 sec
----------------------------------------------------------
Test Failed.
"s.a.bad" end time: Jan 01 01:36 UTC
"s.a.bad" time elapsed: 00:00:00
----------------------------------------------------------

4/5 Testing: s.tool.fuse
4/5 Test: s.tool.fuse
Command: "/usr/bin/sh" "-c" "echo checking; echo no /dev/fuse here; exit 77"
Directory: /b
"s.tool.fuse" start time: Jan 01 01:36 UTC
Output:
----------------------------------------------------------
checking
no /dev/fuse here
<end of output>
Test time =   0.00 sec
----------------------------------------------------------
Test Passed.
"s.tool.fuse" end time: Jan 01 01:36 UTC
"s.tool.fuse" time elapsed: 00:00:00
----------------------------------------------------------

End testing: Jan 01 01:36 UTC
LOG
  printf '3:s.a.bad\n6:s.a.missing\n' >"$t/b/Testing/Temporary/LastTestsFailed.log"

  # A skipped test is in the tests, not among the passed; a disabled one in
  # no count; one that could not start is failed.
  expect "counts of one run" "$(stb_ctest_counts "$t/run1.out")" "5 1 2 2"
  expect "counts summed over the runs of a log" "$(stb_ctest_counts "$t/stage.log")" "8 3 2 3"
  expect "skipped tests with their reasons" "$(stb_ctest_skipped "$t/run1.out" "$t/b")" \
"  skipped s.net.resolver: no private mount and network namespace for a resolver of the test's own
  skipped s.tool.fuse: no /dev/fuse here"
  expect "skipped tests without a LastTest.log" "$(stb_ctest_skipped "$t/run2.out" "$t/none")" \
    "  skipped s.b.root: no output recorded"
  expect "nothing skipped" "$(stb_ctest_skipped "$t/b/Testing/Temporary/LastTestsFailed.log" "$t/b")" ""
  expect "failed tests' output" "$(stb_failed_output "$t/b")" \
"----- failed: s.a.bad
3/5 Test: s.a.bad
Command: \"/usr/bin/sh\" \"-c\" \"echo oops; exit 1\"
Directory: /b
\"s.a.bad\" start time: Jan 01 01:36 UTC
Output:
----------------------------------------------------------
oops
<end of output>
Test time =   0.01 sec
----------------------------------------------------------
Test Failed.
\"s.a.bad\" end time: Jan 01 01:36 UTC
\"s.a.bad\" time elapsed: 00:00:00
----- failed: s.a.missing"

  # The result file of a stage: four counts, or the three of a stage that
  # knows of no skipped tests.
  STB_TEST_RESULT=$t/armhf.result stb_result armhf 339 334 1 4
  expect "result with skipped tests" "$(stb_read_result "$t/armhf.result")" "339 334 1 4"
  echo "12 12 0" >"$t/fuzz.result"
  expect "result of three counts" "$(stb_read_result "$t/fuzz.result")" "12 12 0 0"
  expect "no result" "$(stb_read_result "$t/none.result")" ""
  expect "stage counts run by hand" "$(STB_TEST_RESULT='' stb_result armhf 339 334 1 4)" \
    "armhf: 339 tests, 334 passed, 1 failed, 4 skipped (log: ${STB_TEST_LOG_DIR#"$root"/}/armhf.log)"

  expect "stage line, skipped tests" "$(stb_stage_line passed 361 0 2 31 build/logs/host.log)" \
    "passed, 361 tests, 2 skipped, 31 s"
  expect "stage line, none skipped" "$(stb_stage_line passed 12 0 0 7 build/logs/fuzz.log)" "passed, 12 tests, 7 s"
  expect "stage line, failed" "$(stb_stage_line FAILED 8 2 3 5 build/logs/host.log)" \
    "FAILED (8 tests, 2 failed, 3 skipped, 5 s; log: build/logs/host.log)"
  expect "table" "$(stb_table "host|FAILED|8|3|2|3|31" "fuzz|passed|12|12|0|0|7")" \
"stage          result                 tests  passed  failed skipped    time
host           FAILED                     8       3       2       3     31s
fuzz           passed                    12      12       0       0      7s
all                                      20      15       2       3     38s"

  if ((bad)); then
    echo "test-lib: self-test: $bad of $checks checks failed" >&2
    return 1
  fi
  echo "test-lib: self-test: $checks checks passed"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  [ "${1:-}" = --self-test ] || { echo "usage: scripts/test-lib.sh --self-test (else sourced)" >&2; exit 2; }
  stb_self_test
fi
