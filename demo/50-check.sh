#!/usr/bin/env bash
# Bring-up: stb_check, the program a firmware engineer pushes to a new board,
# checks read-only whether the board gives the libraries what they expect.
# First it runs on the virtual box (the box root of the other scenes, with
# every stand-in in place: the input FIFO, the FD650 panel, the unifykeys
# driver, the store the TV application left, the properties), where every
# check passes, with the display test and one exchange with the bootstrap
# server. Then on a board with two seeded faults: a unifykeys key table
# without "deviceid" and a panel driver without poll; the report names both
# and says what each does to the libraries.
set -euo pipefail
source "$(dirname "$0")/lib/scene.sh"

bin="$STB_BUILD/bin"
scene_begin check check
# The parts of the virtual box the earlier scenes did not leave in its root.
box="$STB_ROOT"
mkdir -p "$box/dev/input" "$box/system" "$box/sys/class/net/eth0" "$box/proc" "$box/sys/class/unifykeys"
[ -p "$box/dev/input/event0" ] || { rm -f "$box/dev/input/event0"; mkfifo "$box/dev/input/event0"; }
[ -e "$box/system/build.prop" ] || cat >"$box/system/build.prop" <<'PROPS'
ro.product.manufacturer=Pell
ro.product.brand=Tav
ro.product.model=TB-S905D
ro.product.firmware=3.1.0
ro.build.date.utc=1766390400
ro.serialno=UNPROVISIONED
PROPS
[ -e "$box/sys/class/net/eth0/address" ] || echo "f0:1d:bc:00:00:01" >"$box/sys/class/net/eth0/address"
[ -e "$box/proc/cpuinfo" ] || printf 'Hardware\t: virtual box\nSerial\t\t: 8c0a41d2e5f60718\n' >"$box/proc/cpuinfo"

# The unifykeys driver, attached, with the serial a factory wrote.
state="$work/unifykeys-state"
mkdir -p "$state"
printf yes >"$state/attach"
"$bin/unifykeys_double" --state "$state" --timeout 120 "$box/sys/class/unifykeys" >"$work/unifykeys.out" 2>&1 &
pids+=("$!")
wait_for "$work/unifykeys.out" ^ready "$!"
printf usid >"$box/sys/class/unifykeys/name"
printf TAV-AM0001 >"$box/sys/class/unifykeys/write"

# The FD650 panel, drawn as seven-segment digits.
mkfifo "$work/panel.in"
"$bin/fd650_standin" --display <"$work/panel.in" >"$work/panel.out" 2>&1 &
panel=$!; pids+=("$panel")
exec 3>"$work/panel.in"
wait_for "$work/panel.out" ^ready "$panel"

# The bootstrap server, answering as in the host directory's scene.
body="$work/baseurls"
"$bin/hostdir_bootstrap_body" encode "$STB_SOURCE/demo/hostdir-baseurls.json" >"$body"
python3 "$STB_SOURCE/demo/lib/bootstrap_server.py" "$body" >"$work/bootstrap.out" 2>&1 &
pids+=("$!")
wait_for "$work/bootstrap.out" '^bootstrap server: listening' "$!"

echo "=== stb_check on the virtual box (--display --bootstrap): every check should pass"
echo "    (one line per check: what was checked, the result, the evidence)"
status=0
"$bin/stb_check" --display --pause 300 --bootstrap >"$work/virtual.txt" 2>&1 || status=$?
sed 's/^/  /' "$work/virtual.txt"
echo "--- what the panel showed meanwhile: 8888, the time, then nothing"
sed -n '/^\[panel\] display shows/,$p' "$work/panel.out" | sed 's/^/  /'
grep -h 'bootstrap server:' "$work/bootstrap.out" | sed 's/^/  /' || true
if [ "$status" -ne 0 ]; then
  echo "check scene FAILED: stb_check found faults on the virtual box (status $status)"
  exit 1
fi

echo
echo "=== --keys 4: someone presses ENTER, UP, LEFT (held) and KP6 (tapped) on the remote;"
echo "    stb_check reads the records as the key bridge does and says what its filter does"
status=0
"$bin/stb_check" --keys 4 --timeout 20 >"$work/keys.txt" 2>"$work/keys.err" &
checker=$!
wait_for "$work/keys.err" "^stb_check: waiting" "$checker"
"$bin/keybridge_remote" ENTER UP LEFT:4 KP6
wait "$checker" || status=$?
grep '^input\.' "$work/keys.txt" | sed 's/^/  /'
if [ "$status" -ne 0 ] || ! grep -q '^input.keys *ok' "$work/keys.txt"; then
  echo "check scene FAILED: stb_check did not read the four key presses (status $status)"
  cat "$work/keys.txt" "$work/keys.err"
  exit 1
fi

echo
echo "=== a board with two faults: the unifykeys driver knows no \"deviceid\", the"
echo "    panel driver has no poll (the panel stand-in's interposer plays that driver)"
printf 'usid\nmac\n' >"$state/key_table"
echo "mode nopoll" >&3
wait_for "$work/panel.out" "^mode nopoll" "$panel"
status=0
LD_PRELOAD="$STB_BUILD/lib/libstb_fd650_ioctl.so" "$bin/stb_check" >"$work/faulty.txt" 2>&1 || status=$?
sed 's/^/  /' "$work/faulty.txt"
echo "--- the same run with --json, as a factory line logs it: the failed checks"
LD_PRELOAD="$STB_BUILD/lib/libstb_fd650_ioctl.so" "$bin/stb_check" --json >"$work/faulty.json" 2>/dev/null || true
python3 - "$work/faulty.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
print("  passed: %s, summary: %s" % (doc["passed"], doc["summary"]))
for c in doc["checks"]:
    if c["result"] == "fail":
        print("  %s: %s" % (c["name"], c["evidence"]))
PY
if [ "$status" -ne 1 ] || ! grep -q '^storage.select.deviceid *fail' "$work/faulty.txt" \
   || ! grep -q '^panel.poll *fail' "$work/faulty.txt"; then
  echo "check scene FAILED: the report does not name both seeded faults (status $status)"
  exit 1
fi
echo "stb_check passed the virtual box and named both faults of the seeded board (exit status 1)."
