# The box's bootstrap server of the demo: answers GET /baseurls on
# 127.0.0.1:80 (the port the exchange always uses) with a body sealed by
# hostdir_bootstrap_body, 404 for any other path.
#   bootstrap_server.py BODY [--pause S] [--requests N] [--seconds S] [--until-eof]
# --pause holds each answer S seconds; with --requests or --seconds it ends
# after N requests or S seconds, with --until-eof when its standard input
# ends (so it never outlives the process holding that pipe), else it serves
# until it is killed. Prints
# "bootstrap server: listening on 127.0.0.1:80" once it listens, then one
# line per request.
import argparse, http.server, os, selectors, sys, time

args = argparse.ArgumentParser()
args.add_argument("body")
args.add_argument("--pause", type=float, default=0)
args.add_argument("--requests", type=int, default=0)
args.add_argument("--seconds", type=float, default=0)
args.add_argument("--until-eof", action="store_true")
opts = args.parse_args()
body = open(opts.body, "rb").read()
served = 0

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        global served
        served += 1
        print("bootstrap server: GET %s, Host: %s" % (self.path, self.headers.get("Host")), flush=True)
        time.sleep(opts.pause)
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
print("bootstrap server: listening on 127.0.0.1:80", flush=True)
if opts.until_eof:
    ready = selectors.DefaultSelector()
    ready.register(httpd.socket, selectors.EVENT_READ, "client")
    ready.register(sys.stdin, selectors.EVENT_READ, "stdin")
    while True:
        events = [key.data for key, _ in ready.select()]
        if "stdin" in events and not os.read(0, 512):
            break
        if "client" in events:
            httpd.handle_request()
    sys.exit(0)
deadline = time.time() + opts.seconds if opts.seconds else None
while (deadline is None or time.time() < deadline) and (not opts.requests or served < opts.requests):
    httpd.handle_request()
