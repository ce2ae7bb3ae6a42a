# Sourced by every scene (scripts/demo runs only demo/*.sh): the scene's work
# folder under the demo root, the background processes it started, and the
# wait for a line that one of them writes.
#   scene_begin NAME LABEL   work="$STB_DEMO/NAME", made empty; LABEL names
#                            the scene in failure messages
#   pids+=("$!")             a background process, ended with the scene
#   wait_for FILE REGEX PID  until FILE has a line matching REGEX (grep),
#                            at most 10 s and while PID runs; else the scene
#                            fails, showing FILE
: "${STB_BUILD:?run through scripts/demo}" "${STB_ROOT:?run through scripts/demo}" "${STB_DEMO:?run through scripts/demo}"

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
