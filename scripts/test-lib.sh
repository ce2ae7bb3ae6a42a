# Shared by scripts/test and its stages in scripts/test.d/ (sourced, with
# $root set to the tree): where the full logs go, the counts of a ctest run
# and the whole output of its failed tests.
#
# A stage writes everything to its log, $STB_TEST_LOG_DIR/<stage>.log
# (default build/logs/), and prints only what a reader must see: failed
# tests' output and failed checks. It hands its counts to scripts/test
# through the file $STB_TEST_RESULT ("tests passed failed"); run by hand, it
# prints them.

STB_TEST_LOG_DIR=${STB_TEST_LOG_DIR:-$root/build/logs}
mkdir -p "$STB_TEST_LOG_DIR"

# stb_ctest_counts LOG: "tests passed failed" summed over the ctest summary
# lines of LOG ("94% tests passed, 1 tests failed out of 16").
stb_ctest_counts() {
  sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\1 \2/p' "$1" |
    awk '{ failed += $1; total += $2 } END { print total + 0, total - failed, failed + 0 }'
}

# stb_ctest BUILD_DIR LOG CTEST [ARGS...]: runs the ctest command (from the
# tree's root, where the test presets are) for BUILD_DIR, its output appended
# to LOG; then prints the whole output of every test that failed, as ctest
# recorded it. Returns ctest's status.
stb_ctest() {
  local dir=$1 log=$2; shift 2
  rm -f "$dir"/Testing/Temporary/LastTestsFailed*.log
  local rc=0
  (cd "$root" && "$@") >>"$log" 2>&1 || rc=$?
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

# stb_result STAGE TESTS PASSED FAILED: the stage's counts for scripts/test.
stb_result() {
  if [ -n "${STB_TEST_RESULT:-}" ]; then
    echo "$2 $3 $4" >"$STB_TEST_RESULT"
  else
    echo "$1: $2 tests, $3 passed, $4 failed (log: ${STB_TEST_LOG_DIR#"$root"/}/$1.log)"
  fi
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
