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

echo "box: fresh installation, the TV application's data directory is empty"
java -Djava.library.path="$STB_BUILD/lib" -cp "$classes" stb.hostdir.demo.TvApp 2>&1 | sed 's/^/  /'
show_store

# The box's bootstrap server answers: a server on the demo's loopback address,
# port 80 as the exchange always uses, serves the host list sealed with the
# operator's tool. The TV application starts again and the directory
# refreshes itself in the background.
echo
srv="$work"
echo "bootstrap server: sealing demo/hostdir-baseurls.json with hostdir_bootstrap_body"
"$STB_BUILD/bin/hostdir_bootstrap_body" encode "$STB_SOURCE/demo/hostdir-baseurls.json" >"$srv/baseurls"
echo "  body: $(wc -c <"$srv/baseurls") hexadecimal characters, $(head -c 40 "$srv/baseurls")..."
# Each answer is held a second: a moment in which the application sees its
# hosts before the refresh.
python3 "$STB_SOURCE/demo/lib/bootstrap_server.py" "$srv/baseurls" --pause 1 --requests 3 --seconds 30 \
  > >(tee "$srv/server.out" | sed -u 's/^/  /') 2>&1 &
server=$!; pids+=("$server")
wait_for "$srv/server.out" '^bootstrap server: listening' "$server"
java -Djava.library.path="$STB_BUILD/lib" -cp "$classes" stb.hostdir.demo.TvRefresh 2>&1 | tee "$srv/tv.log" | sed 's/^/  /'
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
show_store
if ! grep -q "refreshed itself" "$srv/tv.log"; then
  echo "box: FAILED: the directory did not refresh itself from the bootstrap server"
  exit 1
fi
