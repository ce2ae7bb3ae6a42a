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
