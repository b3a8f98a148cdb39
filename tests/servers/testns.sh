#!/usr/bin/env bash
# testns.sh CMD [ARGS...]
#
# Runs CMD where the system's own trust store and resolver lead to the test
# servers (mailenv.sh start must have run first):
#   - a private mount namespace in which the kit's hosts, resolv.conf and CA
#     bundle are bind-mounted over /etc/hosts, /etc/resolv.conf and
#     /etc/ssl/certs/ca-certificates.crt (nothing changes outside it);
#   - a private D-Bus session (dbus-run-session) with a temporary HOME and
#     XDG_RUNTIME_DIR, in which gnome-keyring serves the Secret Service with
#     an unlocked "login" collection as the default;
#   - MAILENV_ENV names the kit's env file.
# Exits with CMD's status; the temporary folders and the keyring go with it.
#
# The same script is re-entered for each layer; _VELMORA_TESTNS_STAGE tells
# which one it is in.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SELF=$HERE/testns.sh
REPO=$(cd "$HERE/../.." && pwd)
die() { printf 'testns: %s\n' "$*" >&2; exit 125; }

stage_outer() {
  (($# > 0)) || { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$SELF" >&2; exit 2; }
  [[ $(id -u) == 0 ]] || die "must run as root (unshare -m)"
  local dir f
  dir=$(realpath -m -- "${MAILENV_DIR:-$REPO/build/mailenv}")
  for f in env hosts resolv.conf ca-bundle.crt; do
    [[ -s $dir/$f ]] || die "$dir/$f is missing; start the test servers: $HERE/mailenv.sh start"
  done
  MAILENV_DIR=$dir "$BASH" "$HERE/mailenv.sh" status >/dev/null ||
    printf 'testns: warning: the test servers in %s are not (all) running\n' "$dir" >&2
  export _VELMORA_TESTNS_DIR=$dir _VELMORA_TESTNS_STAGE=ns
  exec unshare -m --propagation private -- "$BASH" "$SELF" "$@"
}

# Bind-mounts SOURCE over TARGET, creating an empty TARGET when it is missing
# (a mount needs something to cover).
cover() {
  local source=$1 target=$2
  if [[ ! -e $target ]]; then
    mkdir -p "$(dirname "$target")"
    : >"$target"
  fi
  mount --bind "$source" "$target" || die "cannot bind-mount $source over $target"
}

stage_ns() {
  local dir=$_VELMORA_TESTNS_DIR tmp rc
  cover "$dir/hosts" /etc/hosts
  cover "$dir/resolv.conf" /etc/resolv.conf
  cover "$dir/ca-bundle.crt" /etc/ssl/certs/ca-certificates.crt

  # Traffic stays on loopback: no proxy may catch the test names.
  unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY ftp_proxy FTP_PROXY \
    no_proxy NO_PROXY
  # The resolver reads only the mounted resolv.conf.
  unset LOCALDOMAIN RES_OPTIONS HOSTALIASES
  # Per-user folders default to the temporary HOME; no outside session or display.
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME DBUS_SESSION_BUS_ADDRESS \
    DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

  tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-testns.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mkdir -m 0700 "$tmp/home" "$tmp/run"
  export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run _VELMORA_TESTNS_TMP=$tmp _VELMORA_TESTNS_STAGE=session
  export MAILENV_ENV=$dir/env MAILENV_DIR=$dir
  set +e
  dbus-run-session --dbus-daemon="$SELF" -- "$BASH" "$SELF" "$@"
  rc=$?
  set -e
  exit "$rc"
}

# Waits until the keyring owns the Secret Service name and has a default
# (login) collection; fails after 15 s. Asks the bus first (NameHasOwner):
# calling the service before that would make the bus start a second,
# locked keyring through D-Bus activation.
wait_keyring() {
  local deadline=$((SECONDS + 15)) out
  while ((SECONDS < deadline)); do
    kill -0 "$KEYRING_PID" 2>/dev/null || return 1
    out=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null) || out=""
    if [[ $out == "(true,)" ]]; then
      out=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
        --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null) || out=""
      [[ $out == *"/collection/"* ]] && return 0
    fi
    sleep 0.05
  done
  return 1
}

stop_keyring() {
  [[ -n ${KEYRING_PID:-} ]] || return 0
  kill -TERM "$KEYRING_PID" 2>/dev/null || true
  wait "$KEYRING_PID" 2>/dev/null || true
  KEYRING_PID=""
}

stage_session() {
  local tmp=$_VELMORA_TESTNS_TMP rc password
  unset _VELMORA_TESTNS_STAGE _VELMORA_TESTNS_DIR _VELMORA_TESTNS_TMP
  trap stop_keyring EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  # A fresh random password: --unlock creates the "login" keyring with it and
  # makes it the default collection, unlocked.
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$tmp/keyring.log" 2>&1 &
  KEYRING_PID=$!
  password=""
  wait_keyring || { cat "$tmp/keyring.log" "$tmp/dbus.log" >&2; die "gnome-keyring did not come up"; }

  # The display server for the UI tests (Xvfb) belongs here: start it like the
  # keyring, export DISPLAY, and stop it in the EXIT trap beside stop_keyring.

  set +e
  "$@"
  rc=$?
  set -e
  exit "$rc"
}

# dbus-run-session starts the bus through this script: as root, dbus-daemon
# warns on every start that it cannot raise its descriptor limit; that and the
# bus's activation chatter go to a log in the temporary folder.
stage_bus() {
  exec dbus-daemon "$@" 2>>"$_VELMORA_TESTNS_TMP/dbus.log"
}

case ${_VELMORA_TESTNS_STAGE:-} in
  "") stage_outer "$@" ;;
  # dbus-run-session runs the bus as "SELF --nofork ..."; CMD never starts with "--".
  session) [[ ${1:-} != --* ]] || stage_bus "$@"; stage_session "$@" ;;
  ns) stage_ns "$@" ;;
  *) die "unknown stage '${_VELMORA_TESTNS_STAGE}'" ;;
esac
