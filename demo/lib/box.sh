# The virtual box's parts, shared by scripts/virtual-box and the scenes that
# need a box laid out as a board would be. Sourced; needs bash 5.1.
#   box_layout ROOT            the box's fixed files where they are missing:
#                              the input device (a FIFO), the properties, the
#                              Ethernet address, /proc/cpuinfo, and the folder
#                              the unifykeys driver is mounted on
#   box_store ROOT BUILD SOURCE LIST WORK
#                              the TV application's store file, written by the
#                              host directory itself: its refresh from a
#                              bootstrap server serving LIST (a readable host
#                              list), both in a network of their own so that
#                              port 80 of this machine is left alone; WORK
#                              keeps their output. Fails, saying why, when no
#                              store came of it.
#   box_await FD REGEX SECONDS LOG
#                              reads lines from FD into LOG until one matches
#                              REGEX (bash =~); fails when FD ends or SECONDS
#                              pass first

# Milliseconds of the boot-time clock, which no clock setting moves.
box_mono_ms() {
  local up
  read -r up _ </proc/uptime
  echo $((10#${up/./} * 10))
}

box_await() {
  local fd=$1 regex=$2 log=$4 line left
  local deadline=$(($(box_mono_ms) + $3 * 1000))
  while left=$((deadline - $(box_mono_ms))) && ((left > 0)); do
    IFS= read -r -t "$((left / 1000)).$(printf '%03d' $((left % 1000)))" -u "$fd" line || return 1
    printf '%s\n' "$line" >>"$log"
    [[ $line =~ $regex ]] && return 0
  done
  return 1
}

box_layout() {
  local box=$1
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
}

box_store() {
  local box=$1 build=$2 source=$3 list=$4 work=$5
  local store="$box/data/data/com.example.quorel/csvc.dat"
  mkdir -p "$(dirname "$store")" "$work"
  "$build/bin/hostdir_bootstrap_body" encode "$list" >"$work/store-baseurls" 2>"$work/store-encode.err" || {
    echo "box: the host list $list does not encode: $(cat "$work/store-encode.err")"
    return 1
  }
  # A network of its own even inside another private one (the server takes
  # 127.0.0.1:80, which a test beside this one may use).
  env -u STB_PRIVATE_NET "$source/scripts/private-net" \
    bash -c 'source "$1/demo/lib/box.sh" && box_store_refresh "${@:2}"' box-store "$source" "$box" "$build" "$work" \
    >"$work/store.out" 2>&1 || true
  if [ ! -s "$store" ]; then
    echo "box: no store file came of the TV application's refresh; what it said:"
    sed 's/^/  /' "$work/store.out"
    return 1
  fi
}

# Inside box_store's network: the bootstrap server, and the TV application
# started once with the box's root, whose directory refreshes and saves.
box_store_refresh() {
  local box=$1 build=$2 work=$3 server status=0
  mkfifo "$work/store-server.fifo"
  # Each answer held a second: the application sees its hosts change rather
  # than finding them refreshed already (and waiting out its bound).
  python3 "$(dirname "${BASH_SOURCE[0]}")/bootstrap_server.py" "$work/store-baseurls" --pause 1 --seconds 30 \
    >"$work/store-server.fifo" 2>&1 &
  server=$!
  exec {out}<"$work/store-server.fifo"
  if box_await "$out" '^bootstrap server: listening' 10 "$work/store-server.out"; then
    STB_ROOT="$box" java -Djava.library.path="$build/lib" \
      -cp "$build/hostdir/hostdir_java_app.classes:$build/hostdir/hostdir_java_demo.classes" \
      stb.hostdir.demo.TvRefresh >"$work/store-tv.out" 2>&1 || status=$?
  else
    status=1
  fi
  kill "$server" 2>/dev/null || true
  cat <&"$out" >>"$work/store-server.out"
  wait "$server" 2>/dev/null || true
  exec {out}<&-
  cat "$work/store-server.out" "$work/store-tv.out" 2>/dev/null
  return "$status"
}
