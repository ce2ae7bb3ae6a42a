# Scene: the TV application starts the host directory (libhostdir) on a
# fresh box, reads the hosts of each type it serves, reports the host it
# works with, and we look at the store file the directory keeps. Then the
# bootstrap server answers and the directory refreshes itself from it.
set -euo pipefail
: "${STB_BUILD:?run through scripts/demo}" "${STB_ROOT:?run through scripts/demo}" "${STB_DEMO:?run through scripts/demo}"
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
srv="$STB_DEMO/hostdir"
rm -rf "$srv"
mkdir -p "$srv"
echo "bootstrap server: sealing demo/hostdir-baseurls.json with hostdir_bootstrap_body"
"$STB_BUILD/bin/hostdir_bootstrap_body" encode "$STB_SOURCE/demo/hostdir-baseurls.json" >"$srv/baseurls"
echo "  body: $(wc -c <"$srv/baseurls") hexadecimal characters, $(head -c 40 "$srv/baseurls")..."
python3 - "$srv/baseurls" "$srv/ready" <<'PY' &
import http.server, sys, time
body = open(sys.argv[1], "rb").read()
served = 0
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        global served
        served += 1
        print("  bootstrap server: GET %s, Host: %s" % (self.path, self.headers.get("Host")), flush=True)
        time.sleep(1)  # a moment in which the application sees its hosts before the refresh
        if self.path != "/baseurls":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
httpd = http.server.HTTPServer(("127.0.0.1", 80), Handler)
httpd.timeout = 0.5
open(sys.argv[2], "w").close()
print("  bootstrap server: listening on 127.0.0.1:80", flush=True)
deadline = time.time() + 30
while time.time() < deadline and served < 3:
    httpd.handle_request()
PY
server=$!
for _ in $(seq 100); do
  [ -e "$srv/ready" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ ! -e "$srv/ready" ]; then
  echo "box: FAILED: the bootstrap server could not listen on 127.0.0.1:80"
  kill "$server" 2>/dev/null || true
  exit 1
fi
java -Djava.library.path="$STB_BUILD/lib" -cp "$classes" stb.hostdir.demo.TvRefresh 2>&1 | tee "$srv/tv.log" | sed 's/^/  /'
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
show_store
if ! grep -q "refreshed itself" "$srv/tv.log"; then
  echo "box: FAILED: the directory did not refresh itself from the bootstrap server"
  exit 1
fi
