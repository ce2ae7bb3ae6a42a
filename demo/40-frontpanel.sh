#!/usr/bin/env bash
# The front panel: the panel application (libfrontpanel, in its own JVM)
# shows text on the FD650 display and passes driver requests; the panel's
# keys become key events in the box's input device, and the launcher
# (libkeybridge, in its own JVM, as on a box where both libraries run)
# receives them like remote-control keys.
#
# The FD650 is played by fd650_standin: a pseudo-terminal at
# $STB_ROOT/dev/fd650_dev that shows each display frame, names each driver
# request and shows what it did (request 3 puts the time of day on the
# display, 1 darkens it), and sends key reports; the panel application's JVM
# preloads the stand-in's ioctl interposer, so that the driver requests reach
# it. The input device is the FIFO $STB_ROOT/dev/input/event0. The stand-in
# removes its link as it ends, however that comes.
set -euo pipefail
source "$(dirname "$0")/lib/scene.sh"

scene_begin frontpanel front-panel
device="$STB_ROOT/dev/input/event0"
mkdir -p "$(dirname "$device")"
[ -p "$device" ] || { rm -f "$device"; mkfifo "$device"; }

# The panel: commands in through a FIFO, what it shows out to a file.
mkfifo "$work/panel.in"
"$STB_BUILD/bin/fd650_standin" --display <"$work/panel.in" >"$work/panel.out" 2>&1 &
panel=$!; pids+=("$panel")
exec 3>"$work/panel.in"
wait_for "$work/panel.out" '^ready' "$panel"

# The launcher, started as its own scene describes.
keys=(KEY_UP KEY_DOWN KEY_LEFT KEY_RIGHT KEY_ENTER KEY_BACK KEY_MENU)
java -Djava.library.path="$STB_BUILD/lib" \
  -cp "$STB_BUILD/keybridge/keybridge_java_app.classes:$STB_BUILD/keybridge/keybridge_java_demo.classes" \
  stb.keybridge.demo.Launcher --keys "${#keys[@]}" --seconds 20 \
  >"$work/launcher.out" 2>"$work/launcher.log" &
launcher=$!; pids+=("$launcher")
wait_for "$work/launcher.out" '^launcher: listening' "$launcher"

# The panel application.
mkfifo "$work/app.in"
LD_PRELOAD="$STB_BUILD/lib/libstb_fd650_ioctl.so" java -Djava.library.path="$STB_BUILD/lib" \
  -cp "$STB_BUILD/frontpanel/frontpanel_java_app.classes:$STB_BUILD/frontpanel/frontpanel_java_demo.classes" \
  stb.frontpanel.demo.PanelApp <"$work/app.in" >"$work/app.out" 2>"$work/app.log" &
app=$!; pids+=("$app")
exec 4>"$work/app.in"
wait_for "$work/app.out" 'Open = 1' "$app"

app_do() {  # command, then the line that says it is done
  echo "$1" >&4
  wait_for "$work/app.out" "$2" "$app"
}
echo "The panel application opens the panel, writes three texts to its display, then asks the"
echo "driver to show its clock (Time with request 3)."
app_do "write 8888" 'Write "8888"'
app_do "write 1905" 'Write "1905"'
app_do "write 12345678" 'Write "12345678"'
app_do "time 3" 'Time(0, 3)'

echo "Someone presses the panel keys UP, DOWN, LEFT, RIGHT, ENTER and \"_\" (key bytes 79, 71,"
echo "103, 111, 87 and 95, in decimal as the library logs them); one report, key 72, is no key;"
echo "then the application sets its status and \"_\" is pressed again."
press() { printf 'send %02X 00\n' "$1" >&3; sleep 0.2; }  # a key byte in decimal, state 0 (down)
press 79; press 71; press 103; press 111; press 87; press 72; press 95
app_do "status 1" 'setCurrentStatus(1)'
press 95

status=0
wait "$launcher" || status=$?
app_do "sleep" 'Sleep ='
app_do "close" 'Colse ='
wait "$app" || status=$?
exec 3>&-
wait "$panel" || status=$?

echo "--- the FD650 panel (fd650_standin --display), in the order it happened: each frame as its"
echo "    text and the digits it lights; each driver request, by name, and what it did; each key"
echo "    report the panel sent (key byte in decimal, down or up, then the report's two bytes)"
grep '^\[panel\]' "$work/panel.out" || true
echo "--- the panel application (with the library's own standard-output line after each frame)"
tr -d '\r' <"$work/app.out" | grep -v '^$' || true
echo "--- the panel library's log: its two devices, then each key report it read (key byte in"
echo "    decimal), the ignored 72 included (the count line of each read left out)"
grep -F 'pell_Digital' "$work/app.log" | grep -v 'fd650_keyboard count' || true
echo "--- the launcher, in its own JVM, reading the input device"
cat "$work/launcher.out"

got=$(sed -n 's/^launcher: key [0-9]* //p' "$work/launcher.out" | tr '\n' ' ')
shown=$(grep -c '^\[panel\] display shows' "$work/panel.out" || true)
clock=$(grep -c '^\[panel\] driver request 3 (clock, argument 2): the display shows' "$work/panel.out" || true)
if [ "$status" -ne 0 ] || [ "$got" != "${keys[*]} " ] || [ "$shown" -ne 3 ] || [ "$clock" -ne 1 ]; then
  echo "front-panel scene FAILED (status $status; the display showed $shown of 3 texts and" \
       "$clock of 1 clock; the launcher got: $got)"
  cat "$work/app.log" "$work/launcher.log"
  exit 1
fi
echo "The launcher received the ${#keys[@]} panel keys as key events, the ignored report gave none."
