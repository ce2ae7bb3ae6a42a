#!/usr/bin/env bash
# scripts/virtual-box as its user meets it: up (its ready line), a working
# box for stb_check and keybridge_remote, a second one refused in the same
# folder, ended by SIGTERM leaving nothing behind; and after a SIGKILL, which
# leaves its folder, the next start clears it and comes up.
# Usage: virtual_box_test.sh SOURCE BUILD WORK (in a network of its own: the
# box's bootstrap server takes 127.0.0.1:80)
set -euo pipefail
src=$1 build=$2 work=$3
source "$src/demo/lib/box.sh"
rm -rf "$work"
mkdir -p "$work"
dir="$work/vb"
box="$dir/box"
log="$work/virtual-box.out"
vb="" out="" checker=""

fail() {
  echo "FAIL: $*"
  echo "--- what scripts/virtual-box printed"
  cat "$log" 2>/dev/null || true
  [ -z "$checker" ] || kill "$checker" 2>/dev/null || true
  [ -z "$vb" ] || kill -TERM "$vb" 2>/dev/null || true
  exit 1
}

# Starts the box and reads its output up to the ready line.
start_box() {
  rm -f "$work/out.fifo"
  mkfifo "$work/out.fifo"
  "$src/scripts/virtual-box" --build "$build" --root "$dir" >"$work/out.fifo" 2>&1 &
  vb=$!
  exec {out}<"$work/out.fifo"
  box_await "$out" '^virtual-box: ready' 120 "$log" || fail "no ready line"
}

# The box's processes, mounts and files, once it has ended.
leftovers() {
  local p
  [ ! -e "$dir" ] || echo "the folder $dir"
  grep -F " $dir/" /proc/self/mountinfo || true
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" != "$$" ] || continue
    if grep -qaF "$dir" "$p/cmdline" "$p/environ" 2>/dev/null; then
      echo "process ${p#/proc/}: $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
    fi
  done
}

stop_box() {
  kill -TERM "$vb"
  box_await "$out" '^virtual-box: ended' 30 "$log" || fail "no end within 30 s of SIGTERM"
  local status=0
  wait "$vb" || status=$?
  vb=""
  exec {out}<&-
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
  local left
  left=$(leftovers)
  [ -z "$left" ] || fail "left behind: $left"
}

# 1. Up: the commands it prints work on it.
start_box
grep -qxF "  export STB_ROOT=$box" "$log" || fail "no STB_ROOT to export"
STB_ROOT="$box" "$build/bin/stb_check" --json --bootstrap >"$work/check.json" 2>"$work/check.err" \
  || fail "stb_check on the virtual box: $(cat "$work/check.json" "$work/check.err")"
python3 - "$work/check.json" "${STB_PRIVATE_NET:-}" <<'PY' || fail "stb_check's report"
import json, sys
doc = json.load(open(sys.argv[1]))
results = {c["name"]: c["result"] for c in doc["checks"]}
wanted = ["input.open", "panel.poll", "storage.attach", "storage.select.deviceid", "store.crc", "report.chip"]
# The box's own bootstrap server is asked only in a network of this test's own.
if sys.argv[2] == "1":
    wanted.append("bootstrap")
bad = [(n, results.get(n)) for n in wanted if results.get(n) != "ok"]
bad += [(c["name"], c["result"]) for c in doc["checks"] if c["result"] in ("warn", "fail")
        and not (c["name"] == "bootstrap.host" and sys.argv[2] != "1")]
if bad:
    sys.exit("not ok: %s\n%s" % (bad, json.dumps(doc, indent=1)))
PY
STB_ROOT="$box" "$build/bin/stb_check" --keys 1 --timeout 30 --json >"$work/keys.json" 2>"$work/keys.fifo.err" &
checker=$!
# The checker says it waits once the device is open; a stroke before would be lost.
exec {err}< <(tail -f --pid="$checker" "$work/keys.fifo.err")
box_await "$err" '^stb_check: waiting' 30 "$work/keys.err" || fail "stb_check --keys did not wait for keys"
exec {err}<&-
STB_ROOT="$box" "$build/bin/keybridge_remote" ENTER >/dev/null || fail "keybridge_remote"
wait "$checker" || fail "stb_check --keys 1: $(cat "$work/keys.json")"
checker=""
python3 -c '
import json, sys
checks = json.load(open(sys.argv[1]))["checks"]
sys.exit(0 if [c["result"] for c in checks if c["name"] == "input.keys"] == ["ok"] else 1)
' "$work/keys.json" || fail "the key was not read: $(cat "$work/keys.json")"

# 2. A second box in the same folder is refused, and the first one stays.
status=0
"$src/scripts/virtual-box" --build "$build" --root "$dir" >"$work/second.out" 2>&1 || status=$?
if [ "$status" -ne 1 ] || ! grep -q 'already runs' "$work/second.out"; then
  fail "second box: status $status, $(cat "$work/second.out")"
fi
mountpoint -q "$box/sys/class/unifykeys" || fail "the second start touched the first box"

# 3. SIGTERM: everything ends and goes.
stop_box

# 4. SIGKILL leaves the folder (and maybe the driver's mount, until the
# driver sees its parent gone); the next start clears it.
start_box
kill -KILL "$vb"
wait "$vb" 2>/dev/null || true
exec {out}<&-
[ -e "$dir/.virtual-box" ] || fail "expected the killed box's folder left behind"
: >"$log"
start_box
grep -q 'clearing what an earlier virtual box left' "$log" || fail "no clearing of the killed box's folder"
STB_ROOT="$box" "$build/bin/stb_check" >"$work/check2.txt" 2>&1 || fail "stb_check after the restart: $(cat "$work/check2.txt")"
stop_box
echo "virtual box: up, checked, refused twice in one folder, ended cleanly by SIGTERM and after SIGKILL"
