#!/usr/bin/env bash
# The launcher: a Java launcher object in the virtual box opens the key bridge
# (libkeybridge) and prints each key delivered to its output(int). The remote
# control writes key strokes into the box's input device, here a FIFO at
# $STB_ROOT/dev/input/event0 that hands out whole input records as the
# kernel's device does.
#
# Starting the launcher from another scene (for keys from another source):
#   1. make the device:      mkdir -p "$STB_ROOT/dev/input" && mkfifo "$STB_ROOT/dev/input/event0"
#   2. start the launcher in the background, its output to a file:
#        java -Djava.library.path="$STB_BUILD/lib" \
#             -cp "$STB_BUILD/keybridge/keybridge_java_app.classes:$STB_BUILD/keybridge/keybridge_java_demo.classes" \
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

classes="$STB_BUILD/keybridge/keybridge_java_app.classes:$STB_BUILD/keybridge/keybridge_java_demo.classes"
# What the remote sends, and what the launcher should get: ordinary keys on
# their press, arrows paced (a tap: once; held: at every third record after
# the press), KEY_KP6 only after a long press.
keys=(ENTER UP LEFT:4 PAGEUP KP6 KP6:6 BACK)
expected=8

echo "The launcher opens the key bridge; the remote sends: ${keys[*]}"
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
echo "--- the bridge's log (one line per press, held-back keys included)"
grep -F 'TAVDEBUG myKey' "$work/launcher.log" || true
if [ "$status" -ne 0 ]; then
  echo "launcher scene FAILED (status $status)"
  cat "$work/launcher.log"
  exit 1
fi
echo "The launcher received the $expected keys the filter lets through."
