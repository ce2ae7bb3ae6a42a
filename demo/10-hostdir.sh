# Scene: the TV application starts the host directory (libhostdir) on a
# fresh box, reads the hosts of each type it serves, reports the host it
# works with, and we look at the store file the directory keeps. Then the
# bootstrap server answers and the directory refreshes itself from it.
set -euo pipefail
source "$(dirname "$0")/lib/scene.sh"
scene_begin hostdir "host directory"
classes="$STB_BUILD/hostdir/hostdir_java_app.classes:$STB_BUILD/hostdir/hostdir_java_demo.classes"
data="$STB_ROOT/data/data/com.example.quorel"
store="$data/csvc.dat"
mkdir -p "$data"

show_store() {
  if [ -e "$store" ]; then
    echo "box: the store file the directory wrote, read with csvc_dump:"
    "$STB_BUILD/bin/csvc_dump" "$store" | sed 's/^/  /' || true
  else
    echo "box: no store file yet: it keeps bootstrap servers that were stored or"
    echo "     downloaded; a built-in default alone is not stored"
  fi
}

tv_app() {  # CLASS: one run of the TV application, its log lines with its output
  java -Djava.library.path="$STB_BUILD/lib" -cp "$classes" "stb.hostdir.demo.$1" 2>&1
}

echo "box: fresh installation, the TV application's data directory is empty"
tv_app TvApp | sed 's/^/  /'
show_store

# The box's bootstrap server answers: a server on the demo's loopback address,
# port 80 as the exchange always uses, serves the host list sealed with the
# operator's tool. The TV application starts again and the directory
# refreshes itself in the background.
echo
srv="$work"
echo "bootstrap server: sealing demo/hostdir-baseurls.json with hostdir_bootstrap_body"
"$STB_BUILD/bin/hostdir_bootstrap_body" encode "$STB_SOURCE/demo/hostdir-baseurls.json" \
  >"$srv/baseurls" 2>"$srv/encode.err" || { cat "$srv/encode.err"; exit 1; }
# Its count of hosts per type, on a line of its own.
sed 's/ hosts: / hosts:\n    /; s/^/  /' "$srv/encode.err"
echo "  body: $(wc -c <"$srv/baseurls") hexadecimal characters, $(head -c 40 "$srv/baseurls")..."
# Each answer is held a second: a moment in which the application sees its
# hosts before the refresh.
python3 "$STB_SOURCE/demo/lib/bootstrap_server.py" "$srv/baseurls" \
  --pause 1 --requests 3 --seconds 30 > >(tee "$srv/server.out" | sed -u 's/^/  /') 2>&1 &
server=$!; pids+=("$server")
wait_for "$srv/server.out" '^bootstrap server: listening' "$server"
tv_app TvRefresh | tee "$srv/tv.log" | sed 's/^/  /'
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
show_store
if ! grep -q "refreshed itself" "$srv/tv.log"; then
  echo "box: FAILED: the directory did not refresh itself from the bootstrap server"
  exit 1
fi
echo
echo "So: on a fresh box the directory has only its built-in bootstrap server and stores nothing."
echo "Once that server answers, the directory takes the hosts of every type from the answer, in its"
echo "order, in the background while the application runs, and stores the bootstrap servers it now"
echo "knows, the one it works with marked WORK."
