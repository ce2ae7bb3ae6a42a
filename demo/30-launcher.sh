#!/usr/bin/env bash
# The launcher: a Java launcher object in the virtual box opens the key bridge
# (libkeybridge) and prints each key delivered to its output(int). The remote
# control writes key strokes into the box's input device, here a FIFO at
# $STB_ROOT/dev/input/event0 that hands out whole input records as the
# kernel's device does.
#
# Starting the launcher from another scene (for keys from another source):
#   1. make the device:
#        mkdir -p "$STB_ROOT/dev/input" && mkfifo "$STB_ROOT/dev/input/event0"
#   2. start the launcher in the background, its output to a file:
#        kb="$STB_BUILD/keybridge"
#        java -Djava.library.path="$STB_BUILD/lib" \
#             -cp "$kb/keybridge_java_app.classes:$kb/keybridge_java_demo.classes" \
#             stb.keybridge.demo.Launcher --keys N --seconds S >launcher.out 2>launcher.log &
#      (class sets keybridge_java_app and keybridge_java_demo; it ends after N
#      delivered keys or S seconds, status 0 when all N came)
#   3. wait for the line "launcher: listening" in launcher.out, then write the keys;
#   4. wait for the launcher; launcher.out has one "launcher: key CODE NAME" line per key,
#      launcher.log the bridge's log lines ("t.code= CODE" for every press).
set -euo pipefail
source "$(dirname "$0")/lib/scene.sh"

device="$STB_ROOT/dev/input/event0"
scene_begin launcher launcher
mkdir -p "$(dirname "$device")"
[ -p "$device" ] || { rm -f "$device"; mkfifo "$device"; }

classes="$STB_BUILD/keybridge/keybridge_java_app.classes"
classes+=":$STB_BUILD/keybridge/keybridge_java_demo.classes"
# What the remote sends, and the codes the launcher should get, in order.
keys=(ENTER UP LEFT:4 PAGEUP KP6 KP6:6 BACK)
expected_codes="28 103 105 105 105 104 77 158"
expected=$(wc -w <<<"$expected_codes")

echo "The launcher opens the key bridge; the remote sends: ${keys[*]}"
cat <<'RULE'
Each stroke is a press and its SYN_REPORT, an autorepeat and its SYN_REPORT for each autorepeat
of a held key (KEY:N holds it for N), then the release and its SYN_REPORT: a tap puts 3 records
after its press, each autorepeat 2 more. The bridge's filter counts these records, of any kind:
  - an arrow (UP DOWN LEFT RIGHT) is held back on its press and delivered at the 3rd, 6th,
    9th ... record after it, until the next press
  - KP6 is held back too and delivered once, at the 11th record after its press (a long press),
    unless another press comes first; a hold of at least 4 autorepeats reaches it
  - any other key is delivered once, on its press: PAGEUP too, though its code 104 lies
    among the arrows' (103, 105, 106, 108)
So here:
  stroke   records after the press   the launcher gets
  ENTER     3                        28 KEY_ENTER, on the press
  UP        3                        103 KEY_UP, at the 3rd
  LEFT:4   11                        105 KEY_LEFT three times, at the 3rd, 6th and 9th
  PAGEUP    3                        104 KEY_PAGEUP, on the press
  KP6       3                        nothing: the next press comes before an 11th record
  KP6:6    15                        77 KEY_KP6 once, at the 11th
  BACK      3                        158 KEY_BACK, on the press
RULE
java -Djava.library.path="$STB_BUILD/lib" -cp "$classes" \
  stb.keybridge.demo.Launcher --keys "$expected" --seconds 10 \
  >"$work/launcher.out" 2>"$work/launcher.log" &
launcher=$!
for _ in $(seq 100); do
  grep -q '^launcher: listening' "$work/launcher.out" 2>/dev/null && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.1
done

status=0
"$STB_BUILD/bin/keybridge_remote" "${keys[@]}" || status=$?
wait "$launcher" || status=$?

echo "--- what the launcher printed"
cat "$work/launcher.out"
# The open line's tag alone takes 80 columns: its text goes on a line of its own.
echo "--- the bridge's log: its open line, then one line per press (held-back keys included)"
grep -F 'TAVDEBUG myKey' "$work/launcher.log" |
  awk 'length > 100 { sub(/>: /, ">:\n    ") } 1' || true
got=$(sed -n 's/^launcher: key \([0-9]*\) .*/\1/p' "$work/launcher.out" | paste -sd' ')
if [ "$status" -ne 0 ] || [ "$got" != "$expected_codes" ]; then
  echo "launcher scene FAILED (status $status; codes '$got', expected '$expected_codes')"
  cat "$work/launcher.log"
  exit 1
fi
echo "The launcher received the $expected keys the filter lets through, as the table says."
