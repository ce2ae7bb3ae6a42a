# Sourced by every scene (scripts/demo runs only demo/*.sh): the scene's work
# folder under the demo root, the background processes it started, and the
# wait for a line that one of them writes.
#   scene_begin NAME LABEL   work="$STB_DEMO/NAME", made empty; LABEL names
#                            the scene in failure messages
#   pids+=("$!")             a background process, ended with the scene
#   wait_for FILE REGEX PID  until FILE has a line matching REGEX (grep),
#                            at most 10 s and while PID runs; else the scene
#                            fails, showing FILE
#   scene_report FILE        stb_check's report in FILE, indented, each line
#                            wrapped within 100 columns
#   result_of FILE CHECK     the results stb_check gave CHECK in FILE, one a
#                            line (the line's first two fields)
# Run alone (bash demo/NN-name.sh), a scene sets what scripts/demo sets: the
# build build/host (or $STB_DEMO_BUILD), brought up to date, the demo root
# build/demo and its box root, a private network.
source "$(dirname "${BASH_SOURCE[0]}")/box.sh"

if [ -z "${STB_BUILD:-}" ] || [ -z "${STB_ROOT:-}" ] || [ -z "${STB_DEMO:-}" ]; then
  STB_SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  STB_BUILD="${STB_DEMO_BUILD:-$STB_SOURCE/build/host}"
  if [ ! -e "$STB_BUILD/build.ninja" ]; then
    echo "$(basename "$0"): no build in $STB_BUILD: run ./scripts/demo once (it installs what is"
    echo "  missing and builds build/host), or set STB_DEMO_BUILD to a configured build folder"
    exit 2
  fi
  mkdir -p "$STB_SOURCE/build/logs"
  if ! cmake --build "$STB_BUILD" >"$STB_SOURCE/build/logs/demo-scene-build.log" 2>&1; then
    tail -n 30 "$STB_SOURCE/build/logs/demo-scene-build.log"
    echo "$(basename "$0"): building $STB_BUILD failed (log: build/logs/demo-scene-build.log)"
    exit 1
  fi
  export STB_SOURCE STB_BUILD STB_DEMO="$STB_SOURCE/build/demo"
  export STB_ROOT="$STB_DEMO/box"
  mkdir -p "$STB_ROOT"
  echo "$(basename "$0"): run alone, as scripts/demo runs it"
  echo "  (build $STB_BUILD, box root $STB_ROOT)"
  [ -n "${STB_PRIVATE_NET:-}" ] || exec "$STB_SOURCE/scripts/private-net" bash "$0" "$@"
fi

pids=()
scene_label=scene

scene_begin() {
  work="$STB_DEMO/$1"
  scene_label=$2
  rm -rf "$work" && mkdir -p "$work"
}

scene_cleanup() {
  # The scenes feed their FIFOs through descriptors 3 and 4.
  exec 3>&- 4>&- 2>/dev/null || true
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap scene_cleanup EXIT

wait_for() {
  for _ in $(seq 100); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  echo "$scene_label scene FAILED: no line matching '$2' in $1"
  cat "$1" 2>/dev/null || true
  exit 1
}

# A provisioning box's root: its properties, its Ethernet address and its
# chip-information file. Arguments: box root, chip file, chip entry, model,
# chip identifier (default 8c0a41d2e5f60718).
box_files() {
  mkdir -p "$1/system" "$1/sys/class/net/eth0" "$(dirname "$1$2")"
  cat >"$1/system/build.prop" <<PROPS
ro.product.manufacturer=Pell
ro.product.brand=Tav
ro.product.model=$4
ro.product.firmware=3.1.0
ro.build.date.utc=1766390400
ro.serialno=UNPROVISIONED
PROPS
  echo "f0:1d:bc:00:00:01" >"$1/sys/class/net/eth0/address"
  printf 'Hardware\t: virtual box\n%s\t: %s\n' "$3" "${5:-8c0a41d2e5f60718}" >"$1$2"
}

scene_report() {
  python3 -c '
import re, sys, textwrap
for line in open(sys.argv[1], errors="replace").read().splitlines():
    line = "  " + line
    if len(line) <= 100:
        print(line)
        continue
    # Continued under the evidence column of a check line.
    m = re.match(r"\s*\S+\s+(ok|warn|fail|skipped)\s+", line)
    indent = len(m.group(0)) if m and len(m.group(0)) <= 50 else 6
    print("\n".join(textwrap.wrap(line, 100, subsequent_indent=" " * indent,
                                   break_long_words=False, break_on_hyphens=False)))
' "$1"
}

result_of() {
  awk -v name="$2" '$1 == name && $2 ~ /^(ok|warn|fail|skipped)$/ { print $2 }' "$1"
}
