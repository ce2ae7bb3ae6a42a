#!/usr/bin/env bash
# The factory line: provisiond, the factory's provisioning service, keeps its
# ledger in SQLite and hands each chip one identity (serial number and MAC
# address). Four boxes come down the line, two Allwinner boxes
# (libprovision_sunxi through AwrPatch, key storage through libsst) and two
# Amlogic boxes (libprovision_unifykeys through AmlPatch, the unifykeys
# driver), each with a box root and a JVM of its own. The answer to one box
# is lost on its way back, so that box asks again: the service's log shows the
# second exchange answered with the same identity, and the ledger counts two
# requests on one row. Then the operator's provisionctl shows the pools, that
# one chip, and the whole ledger as CSV.
set -euo pipefail
source "$(dirname "$0")/lib/scene.sh"

bin="$STB_BUILD/bin"
classes="$STB_BUILD/provision/provision_java_app.classes"
classes+=":$STB_BUILD/provision/provision_java_demo.classes"
scene_begin factory factory

# The envelope key the libraries were built with, as hexadecimal digits.
key=$(sed -n 's/^STB_ENVELOPE_KEY:STRING=//p' "$STB_BUILD/CMakeCache.txt")
key_hex=$(printf %s "$key" | od -An -tx1 | tr -d ' \n')
config="$work/provisiond.conf"
# Only its owner may read the file: it holds the envelope key.
(umask 077 && cat >"$config") <<CONF
listen = 127.0.0.1
port = 0
metrics_port = 0
instance = line-1
envelope_key_hex = $key_hex
database = sqlite:$work/ledger.db
[platform allwinner]
csid_digits = 32
[platform am]
csid_digits = 16,32
[serial aw]
prefix = TAV-AW
width = 6
first = 1
[serial am]
prefix = TAV-AM
width = 6
first = 1
[pool line]
range = 02a0b0000100-02a0b00001ff
warn_below = 8
[model TB-H3]
serial = aw
pool = line
[model *]
serial = am
pool = line
CONF
ctl() { "$bin/provisionctl" --config "$config" "$@"; }

echo "=== provisiond on a new SQLite ledger"
echo "  \$ provisionctl init"
ctl init | sed "s|$work/|\$work/|; s/^/  /"
"$bin/provisiond" --config "$config" 2>"$work/provisiond.log" &
service=$!
pids+=("$service")
wait_for "$work/provisiond.log" "^listening on 127.0.0.1:" "$service"
sed 's/^/  /' "$work/provisiond.log"
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/provisiond.log")
url="http://127.0.0.1:$port/systemcms/api/modify"

station() {  # box name, build, chip identifier, [lose-first-reply]
  local name=$1 build=$2 chip=$3 box="$work/$1" status=0
  if [ "$build" = sunxi ]; then
    echo "=== $name: Allwinner box, chip $chip, AwrPatch"
    box_files "$box" /sys/class/sunxi_info/sys_info sunxi_chipid TB-H3 "$chip"
  else
    echo "=== $name: Amlogic box, chip $chip, AmlPatch"
    box_files "$box" /proc/cpuinfo Serial TB-S905D "$chip"
    mkdir -p "$box/sys/class/unifykeys" "$box/unifykeys-state"
    printf yes >"$box/unifykeys-state/attach"
    "$bin/unifykeys_double" --state "$box/unifykeys-state" --timeout 60 "$box/sys/class/unifykeys" \
      >"$work/$name-unifykeys.out" 2>&1 &
    pids+=("$!")
    wait_for "$work/$name-unifykeys.out" ^ready "$!"
  fi
  [ -z "${4:-}" ] || echo "    (its first answer is lost on the way back: it asks again)"
  STB_ROOT="$box" STB_LOG_FILE="$work/$name.log" timeout 60 \
    java -Djava.library.path="$STB_BUILD/lib" -cp "$classes" stb.provision.demo.ProvisionDemo \
    "$build" "$url" "$work/$name-status.bin" ${4:-} >"$work/$name.out" 2>"$work/$name.stderr" ||
    status=$?
  sed 's/^/  /' "$work/$name.out"
  if [ "$build" = sunxi ]; then
    echo "  key storage (libsst): $(tr '\n' ' ' <"$box/data/sst/entries" | sed 's/ $//')"
  else
    local nodes="$box/sys/class/unifykeys" held="" k
    for k in usid mac deviceid; do
      printf '%s' "$k" >"$nodes/name"
      held+="$k=$(cat "$nodes/read") "
    done
    echo "  key storage (unifykeys driver): ${held% }"
  fi
  if [ "$status" -ne 0 ]; then
    echo "factory scene FAILED ($name, status $status)"
    cat "$work/$name.stderr"
    exit 1
  fi
}

echo
station aw-1 sunxi 3a1f0c5e9b2d4786a0c1e2f3041526a7
station am-1 unifykeys 8c0a41d2e5f60718293a4b5c6d7e8f90
station aw-2 sunxi 3a1f0c5e9b2d4786a0c1e2f3041526b8 lose-first-reply
station am-2 unifykeys 8c0a41d2e5f60718293a4b5c6d7e8fa1

echo
echo "--- the service's log: one line per exchange, aw-2's two among them (each shown on two"
echo "    lines here, without its peer=127.0.0.1)"
grep '^exchange ' "$work/provisiond.log" |
  sed 's/ peer=127\.0\.0\.1//; s/ model=/\n      model=/; s/^/  /'
lost=3a1f0c5e9b2d4786a0c1e2f3041526b8
echo "--- aw-2 alone: assigned, then the same serial and MAC again (repeated)"
grep "csid=$lost" "$work/provisiond.log" | sed 's/^.* outcome=/  outcome=/; s/ ms=.*//'

echo
echo "=== the operator's view"
echo "  \$ provisionctl pools"
ctl pools | sed 's/^/  /'
echo "  \$ provisionctl lookup --csid $lost"
ctl lookup --csid "$lost" | sed 's/^/  /'
echo "  \$ provisionctl export - | cut -d, -f1,2,4,5,8,9   (the times left out here)"
ctl export - >"$work/ledger.csv"
cut -d, -f1,2,4,5,8,9 "$work/ledger.csv" | sed 's/^/  /'

# What the ledger must say: four rows, four serials and addresses, aw-2 asked twice.
rows=$(tail -n +2 "$work/ledger.csv" | wc -l)
serials=$(tail -n +2 "$work/ledger.csv" | cut -d, -f4 | sort -u | wc -l)
macs=$(tail -n +2 "$work/ledger.csv" | cut -d, -f5 | sort -u | wc -l)
asked=$(grep "^$lost," "$work/ledger.csv" | cut -d, -f8)
if [ "$rows" -ne 4 ] || [ "$serials" -ne 4 ] || [ "$macs" -ne 4 ] || [ "$asked" != 2 ]; then
  echo "factory scene FAILED: $rows rows, $serials serials, $macs MACs, aw-2 asked ${asked:-never}"
  exit 1
fi

kill -TERM "$service"
wait "$service" || true
echo "--- provisiond on SIGTERM"
tail -n 2 "$work/provisiond.log" | sed 's/^/  /'
echo
echo "Four boxes of two builds got four different identities, each stored in the box's key"
echo "storage and booked in the ledger; the box whose answer was lost asked again and got the"
echo "same identity, not a second one."
