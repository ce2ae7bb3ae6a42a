# Scene: the TV application starts the host directory (libhostdir) on a
# fresh box, reads the hosts of each type it serves, reports the host it
# works with, and we look at the store file the directory keeps.
set -euo pipefail
: "${STB_BUILD:?}" "${STB_ROOT:?}"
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
java -Djava.library.path="$STB_BUILD/lib" -cp "$classes" TvApp 2>&1 | sed 's/^/  /'
show_store
