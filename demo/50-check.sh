#!/usr/bin/env bash
# Bring-up: stb_check, the program a firmware engineer pushes to a new board,
# checks read-only whether the board gives the libraries what they expect.
# First it runs on the virtual box (the box root of the other scenes, with
# every stand-in in place: the input FIFO, the FD650 panel, the unifykeys
# driver, the store the TV application left, the properties), where nothing
# fails, with the display test and one exchange with the bootstrap server.
# Then on a board with two seeded faults: a unifykeys key table without
# "deviceid" and a panel driver without poll; the report names both and says
# what each does to the libraries. Runs alone too (bash demo/50-check.sh).
set -euo pipefail
source "$(dirname "$0")/lib/scene.sh"

bin="$STB_BUILD/bin"
scene_begin check check
# The parts of the virtual box the earlier scenes did not leave in its root;
# run alone, the store the host-directory scene leaves too.
box="$STB_ROOT"
box_layout "$box"
if [ ! -e "$box/data/data/com.example.quorel/csvc.dat" ]; then
  echo "(no store yet: the TV application refreshes from the bootstrap server once, as in the"
  echo " host-directory scene, and leaves it)"
  box_store "$box" "$STB_BUILD" "$STB_SOURCE" "$STB_SOURCE/demo/hostdir-baseurls.json" "$work/store" || {
    echo "check scene FAILED: no store for the virtual box"
    exit 1
  }
fi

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
"$bin/hostdir_bootstrap_body" encode "$STB_SOURCE/demo/hostdir-baseurls.json" >"$body" 2>"$work/encode.err"
python3 "$STB_SOURCE/demo/lib/bootstrap_server.py" "$body" >"$work/bootstrap.out" 2>&1 &
pids+=("$!")
wait_for "$work/bootstrap.out" '^bootstrap server: listening' "$!"

echo "=== stb_check on the virtual box (--display --bootstrap): nothing should fail"
echo "    (one line per check: what was checked, the result, the evidence)"
status=0
"$bin/stb_check" --display --pause 300 --bootstrap >"$work/virtual.txt" 2>&1 || status=$?
scene_report "$work/virtual.txt"
echo "--- what the panel showed meanwhile: 8888, the time, then nothing"
sed -n '/^\[panel\] display shows/,$p' "$work/panel.out" | sed 's/^/  /'
grep -h 'bootstrap server:' "$work/bootstrap.out" | sed 's/^/  /' || true
if [ "$status" -ne 0 ]; then
  echo "check scene FAILED: stb_check found faults on the virtual box (status $status)"
  exit 1
fi
# The one warning this box is known to give: the stored second bootstrap
# server, a name; any other is a fault of the virtual box.
known='$1 == "bootstrap.host" && /boot2\.example\.net/'
unexplained=$(awk "\$2 == \"warn\" && !($known) { print \$1 }" "$work/virtual.txt")
if [ -n "$unexplained" ]; then
  echo "check scene FAILED: a warning the virtual box should not give: $unexplained"
  exit 1
fi
if [ -n "$(awk "\$2 == \"warn\" && $known" "$work/virtual.txt")" ]; then
  echo "--- the warning: the host list the TV application stored names a second bootstrap"
  echo "    server, boot2.example.net, and no name resolves inside the demo's private network:"
  echo "    that host cannot be asked (result -2). One answering bootstrap server is all the"
  echo "    directory needs, so \"bootstrap\" passes; on a board, such a line names a server"
  echo "    the board cannot reach."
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
grep '^input\.' "$work/keys.txt" >"$work/keys-input.txt" || true
scene_report "$work/keys-input.txt"
if [ "$status" -ne 0 ] || [ "$(result_of "$work/keys.txt" input.keys)" != ok ] \
   || [ "$(result_of "$work/keys.txt" input.key | tr '\n' ' ')" != "ok ok ok warn " ]; then
  echo "check scene FAILED: stb_check did not read the four key presses as the filter takes them"
  echo "  (status $status)"
  cat "$work/keys.txt" "$work/keys.err"
  exit 1
fi
echo "--- the warning is the tapped KP6: the filter gives KEY_KP6 only after a long press, so a"
echo "    short one never reaches the launcher. That is the filter's design, not a fault of the"
echo "    board; stb_check warns so that an engineer pressing KP6 knows why nothing came."

echo
echo "=== a board with two faults: the unifykeys driver knows no \"deviceid\", the"
echo "    panel driver has no poll (the panel stand-in's interposer plays that driver)"
printf 'usid\nmac\n' >"$state/key_table"
echo "mode nopoll" >&3
wait_for "$work/panel.out" "^mode nopoll" "$panel"
status=0
LD_PRELOAD="$STB_BUILD/lib/libstb_fd650_ioctl.so" "$bin/stb_check" >"$work/faulty.txt" 2>&1 || status=$?
scene_report "$work/faulty.txt"
echo "--- the same run with --json, as a factory line logs it: the failed checks"
LD_PRELOAD="$STB_BUILD/lib/libstb_fd650_ioctl.so" "$bin/stb_check" --json >"$work/faulty.json" 2>/dev/null || true
python3 - "$work/faulty.json" >"$work/faulty-excerpt.txt" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
print('"passed": %s, "summary": %s' % (json.dumps(doc["passed"]), json.dumps(doc["summary"])))
for c in doc["checks"]:
    if c["result"] == "fail":
        print('{"name": %s, "evidence": %s}' % (json.dumps(c["name"]), json.dumps(c["evidence"])))
PY
scene_report "$work/faulty-excerpt.txt"
if [ "$status" -ne 1 ] || [ "$(result_of "$work/faulty.txt" storage.select.deviceid)" != fail ] \
   || [ "$(result_of "$work/faulty.txt" panel.poll)" != fail ]; then
  echo "check scene FAILED: the report does not name both seeded faults (status $status)"
  exit 1
fi
echo "stb_check passed the virtual box and named both faults of the seeded board (exit status 1)."
