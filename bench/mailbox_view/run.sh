#!/usr/bin/env bash
# bench/mailbox_view/run.sh BUILD_DIR [COUNT [SHAPE]]
#
# Time from the main window showing to the message list being interactive in
# the real app, with COUNT (default 10000) messages in the mail store; prints
# each run and the median (VELMORA_BENCH_RUNS runs, default 5), and the time
# from launch to the main window showing; launch to the list interactive
# against a plain WebKitGTK window's start (bench_plain_window, empty page), and
# the memory of all the app's processes against that window holding the same
# data. SHAPE is "full" (default: every message downloaded, 4 KB bodies) or
# "headers" (as the first synchronisation stores them); see fill_store.cpp. How
# it is measured: list_ready.mjs.
#
# The store is written once by bench_mailbox_fill into BUILD_DIR/bench/mailbox_view
# and copied into a fresh profile for every run. Runs inside the test servers'
# namespace (tests/servers/testns.sh: start the kit first with mailenv.sh start),
# so the store's .test host names and sender domains resolve nowhere else, and
# under tests/e2e/run.sh (own Xvfb, D-Bus session and HOME). Needs a build with
# the shell and web/dist built before it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(realpath "${1:?usage: run.sh BUILD_DIR [COUNT [SHAPE]]}")
count=${2:-10000}
shape=${3:-full}
[[ $count =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: COUNT must be a number" >&2; exit 2; }
[[ $shape == full || $shape == headers ]] || { echo "run.sh: SHAPE must be full or headers" >&2; exit 2; }

for tool in xev xdotool xwininfo WebKitWebDriver; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (x11-utils, xdotool, webkit2gtk-driver)" >&2; exit 1; }
done
/usr/bin/python3 -c "import gi; gi.require_version('Gdk', '3.0')" 2>/dev/null ||
  { echo "run.sh: the screen sampler needs python3-gi and gir1.2-gtk-3.0" >&2; exit 1; }

store=$build/bench/mailbox_view/mail-$count-$shape.sqlite3
"$build/bench/mailbox_view/bench_mailbox_fill" "$store" "$count" "$shape"

export VELMORA_BENCH_STORE=$store VELMORA_BENCH_PLAIN=$build/bench/mailbox_view/bench_plain_window VELMORA_BENCH_RUNS=${VELMORA_BENCH_RUNS:-5}
exec "$repo/tests/servers/testns.sh" "$repo/tests/e2e/run.sh" "$build/src/shell/gtk/velmora" \
  "$here/list_ready.mjs" "$build/test-artifacts/bench"
