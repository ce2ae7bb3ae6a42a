#!/usr/bin/env bash
# Provisioning: the provisioning application of two virtual boxes, an
# Allwinner box (libprovision_sunxi, class AwrPatch, secure storage through
# libsst) and an Amlogic box (libprovision_unifykeys, class AmlPatch, the
# unifykeys driver), each in its own JVM. Each box seals its device report,
# carries it to the provisioning server on 127.0.0.1:8080, hands the sealed
# reply back, and asks for its burn flag before and after. The server is
# build/host/bin/provision_server; provision_seal opens the status the
# library framed, as a factory engineer would.
set -euo pipefail
source "$(dirname "$0")/lib/scene.sh"

bin="$STB_BUILD/bin"
classes="$STB_BUILD/provision/provision_java_app.classes"
classes+=":$STB_BUILD/provision/provision_java_demo.classes"
scene_begin provision provisioning

# Lines over 100 columns (the server's report) broken after a comma, the rest
# indented under the line's start.
wrap() {
  awk '{
    line = $0; indent = substr($0, 1, match($0, /[^ ]/) - 1) "    "
    while (length(line) > 100) {
      cut = 0
      for (i = 100; i > length(indent); i--) if (substr(line, i, 1) == ",") { cut = i; break }
      if (!cut) break
      print substr(line, 1, cut); line = indent substr(line, cut + 1)
    }
    print line
  }'
}

exchange() {  # build, box root, serial prefix, first MAC the server hands out
  local build=$1 box=$2
  "$bin/provision_server" --listen 127.0.0.1 --requests 1 --timeout 30 \
    --serial-prefix "$3" --first-mac "$4" >"$work/$build-server.out" 2>&1 &
  local server=$!
  pids+=("$server")
  wait_for "$work/$build-server.out" "^listening on 127.0.0.1:8080" "$server"
  local status=0
  STB_ROOT="$box" STB_LOG_FILE="$work/$build.log" \
    java -Djava.library.path="$STB_BUILD/lib" -cp "$classes" stb.provision.demo.ProvisionDemo \
    "$build" http://127.0.0.1:8080/systemcms/api/modify "$work/$build-status.bin" \
    2>"$work/$build.stderr" || status=$?
  wait "$server" || true
  echo "--- the provisioning server saw"
  sed 's/^/  /' "$work/$build-server.out" | wrap
  echo "--- the status the library framed, opened with provision_seal"
  echo "  $("$bin/provision_seal" open "$work/$build-status.bin")"
  if [ "$status" -ne 0 ]; then
    echo "provisioning scene FAILED ($build, status $status)"
    cat "$work/$build.stderr"
    exit 1
  fi
}

echo "=== Allwinner box: libprovision_sunxi through com.pell.tavservice.Interface.AwrPatch"
sunxi_box="$work/allwinner-box"
box_files "$sunxi_box" /sys/class/sunxi_info/sys_info sunxi_chipid "TB-H3"
exchange sunxi "$sunxi_box" TAV-AW 02a0b0000101
echo "--- secure storage: the libsst stand-in's entries (data/sst/entries under the box's root)"
sed 's/^/  /' "$sunxi_box/data/sst/entries"

echo
echo "=== Amlogic box: libprovision_unifykeys through com.pell.tavservice.Interface.AmlPatch"
aml_box="$work/amlogic-box"
box_files "$aml_box" /proc/cpuinfo Serial "TB-S905D"
mkdir -p "$aml_box/sys/class/unifykeys" "$work/unifykeys-state"
printf yes >"$work/unifykeys-state/attach"
"$bin/unifykeys_double" --state "$work/unifykeys-state" --timeout 60 \
  "$aml_box/sys/class/unifykeys" >"$work/unifykeys.out" 2>&1 &
driver=$!
pids+=("$driver")
wait_for "$work/unifykeys.out" ^ready "$driver"
exchange unifykeys "$aml_box" TAV-AM 02a0b0000201
echo "--- the unifykeys driver's keys, read back through its nodes"
nodes="$aml_box/sys/class/unifykeys"
for key in usid mac deviceid; do
  printf '%s' "$key" >"$nodes/name"
  printf '  %-9s %s\n' "$key" "$(cat "$nodes/read")"
done
answered=$(cat "$work/unifykeys-state/attach.written" 2>/dev/null || echo nothing)
echo "  attach was answered with: $answered"
kill "$driver"
wait "$driver" || true
echo
echo "Both boxes are provisioned: serial and MAC in key storage, burn flag set."
