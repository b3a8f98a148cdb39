#!/usr/bin/env bash
# run.sh APP TEST.mjs [ARTIFACT_DIR]
#
# Runs one end-to-end test file against the Velmora executable APP with its own
# private D-Bus session, X server (Xvfb, 1280x1024), HOME and XDG_RUNTIME_DIR,
# so that test files can run side by side. Everything it starts ends with it.
set -euo pipefail

if [[ -z ${_VELMORA_E2E_SESSION:-} ]]; then
  export _VELMORA_E2E_SESSION=1
  # The bus daemon's start-up chatter (fd limits as root) is of no interest.
  exec dbus-run-session -- "$0" "$@" 2> >(grep -v '^dbus-daemon' >&2)
fi

app=$(realpath "$1")
test_file=$(realpath "$2")
artifacts=${3:-${TMPDIR:-/tmp}/velmora-e2e-artifacts}
here=$(cd "$(dirname "$0")" && pwd)
if [[ ! -d $here/node_modules/selenium-webdriver ]]; then
  echo "e2e: selenium-webdriver is missing; run: (cd tests/e2e && npm ci)" >&2
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-e2e.XXXXXX")
xvfb_pid=""
cleanup() {
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 0700 "$tmp/home" "$tmp/run"

exec 3>"$tmp/display"
# -noreset: by default the server resets when its last client leaves, and a
# client connecting during the reset is refused ("cannot open display"); tests
# that end one app and start the next would hit that now and then.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 100); do [[ -s $tmp/display ]] && break; sleep 0.05; done
[[ -s $tmp/display ]] || { cat "$tmp/xvfb.log" >&2; echo "e2e: Xvfb did not start" >&2; exit 1; }

export DISPLAY=":$(tr -d '\n' <"$tmp/display")"
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run NO_AT_BRIDGE=1 LANG=C.UTF-8 LC_ALL=C.UTF-8
unset LANGUAGE XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
export VELMORA_APP=$app VELMORA_E2E_ARTIFACTS=$artifacts VELMORA_E2E_TMP=$tmp
# Xvfb has only Mesa's software rasteriser, and WebKit's GPU painting threads
# crash in it now and then (the page process dies mid-test); paint on the CPU.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
mkdir -p "$artifacts"
cd "$here"
node --test "$test_file"
