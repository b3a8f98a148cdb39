#!/usr/bin/env bash
# The test servers on loopback: Dovecot (IMAPS, submissions, LMTP), an SMTP
# relay bridge into LMTP, an HTTPS file server and a DNS server for *.test.
#
#   mailenv.sh start                     start the kit (idempotent)
#   mailenv.sh stop                      stop what start recorded
#   mailenv.sh status                    show the kit's processes (exit 0 = all running)
#   mailenv.sh seed N [MAILBOX [USER]]   write N synthetic messages into a folder
#   mailenv.sh reset [USER]              drop a user's mail (all kit users if none given)
#   mailenv.sh env                       print the sourceable env file
#
# State lives in $MAILENV_DIR (default <repo>/build/mailenv). Ports come from
# MAILENV_IMAPS_PORT, MAILENV_SUBMISSIONS_PORT, MAILENV_LMTP_PORT,
# MAILENV_RELAY_PORT, MAILENV_HTTPS_PORT; a second HTTPS listener for the same
# folder sits on MAILENV_HTTPS_PORT2 (default 443, the port account discovery
# in the app uses; skipped with a note when that port is taken, and started by
# a later `start` when the rest of the kit already runs); the DNS server listens on
# MAILENV_DNS_ADDR port 53 (resolv.conf cannot name a port). Everything binds
# to 127.0.0.0/8 only. Runs as root: DNS needs port 53, and tests use
# testns.sh (a private mount namespace) to see the kit's hosts, resolv.conf
# and CA bundle.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
PY=/usr/bin/python3           # Debian's interpreter: it has python3-aiosmtpd
MAIL_UID=65534                # Dovecot refuses uid 0 for mail; nobody owns it
MAIL_GID=65534

USER1=tester@example.test
USER2=other@example.test
CERT_NAMES=(imap.velmora.test smtp.velmora.test mail.example.test autoconfig.example.test)
CERT_DAYS=30

die() { printf 'mailenv: %s\n' "$*" >&2; exit 1; }
note() { printf 'mailenv: %s\n' "$*"; }

MAILENV_DIR=$(realpath -m -- "${MAILENV_DIR:-$REPO/build/mailenv}")
IMAPS_PORT=${MAILENV_IMAPS_PORT:-9993}
SUBMISSIONS_PORT=${MAILENV_SUBMISSIONS_PORT:-8465}
LMTP_PORT=${MAILENV_LMTP_PORT:-8024}
RELAY_PORT=${MAILENV_RELAY_PORT:-8025}
HTTPS_PORT=${MAILENV_HTTPS_PORT:-8443}
HTTPS_PORT2=${MAILENV_HTTPS_PORT2:-443}
DNS_ADDR=${MAILENV_DNS_ADDR:-127.53.0.1}

# Short, stable per-directory id: keeps Dovecot's socket paths short and lets
# several kits (different dirs and ports) run side by side.
read -r KIT_ID _ < <(printf '%s' "$MAILENV_DIR" | sha256sum)
KIT_ID=${KIT_ID:0:12}
BASE_DIR=/run/velmora-mailenv/$KIT_ID

TLS_DIR=$MAILENV_DIR/tls
PID_DIR=$MAILENV_DIR/pids
LOG_DIR=$MAILENV_DIR/log
ENV_FILE=$MAILENV_DIR/env
DOVECOT_CONF=$MAILENV_DIR/dovecot/dovecot.conf
SERVICES=(dovecot relay https dns)
# Started when their port is free; the kit counts as running without them.
OPTIONAL_SERVICES=(https2)

# ---------------------------------------------------------------- processes

# Sets PROC_STATE and PROC_START (fields 3 and 22 of /proc/PID/stat) without
# forking: on a busy machine every fork costs ~10 ms and start must stay fast.
proc_info() {
  local line f
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -r -a f <<<"${line##*) }"
  PROC_STATE=${f[0]}
  PROC_START=${f[19]}
}

# Alive = exists, not a zombie, and the same process that was recorded
# (start time matches, so a reused pid is never taken for ours).
pid_alive() {
  proc_info "$1" || return 1
  [[ $PROC_STATE != Z && $PROC_STATE != X ]] || return 1
  [[ -z ${2:-} || $PROC_START == "$2" ]]
}

record_pid() {
  local name=$1 pid=$2
  proc_info "$pid" || die "$name exited right after start; see $LOG_DIR/$name.log"
  printf '%s %s\n' "$pid" "$PROC_START" >"$PID_DIR/$name.pid"
}

# Sets REC_PID and REC_START of a recorded service; fails when none is recorded.
recorded() {
  REC_PID="" REC_START=""
  { read -r REC_PID REC_START <"$PID_DIR/$1.pid"; } 2>/dev/null || true
  [[ -n $REC_PID ]]
}

service_running() {
  recorded "$1" && pid_alive "$REC_PID" "$REC_START"
}

running_count() {
  local s
  RUNNING=0
  for s in "${SERVICES[@]}"; do
    if service_running "$s"; then RUNNING=$((RUNNING + 1)); fi
  done
}

stop_services() {
  local s pids=() starts=() names=() i deadline
  for s in "${SERVICES[@]}" "${OPTIONAL_SERVICES[@]}"; do
    recorded "$s" || continue
    if pid_alive "$REC_PID" "$REC_START"; then
      kill -TERM "$REC_PID" 2>/dev/null || true
      pids+=("$REC_PID"); starts+=("$REC_START"); names+=("$s")
    fi
    rm -f "$PID_DIR/$s.pid"
  done
  # Wait until really gone: a reparented child stays a zombie until PID 1
  # reaps it, and kill -0 would still call that alive.
  deadline=$((SECONDS + 15))
  for i in "${!pids[@]}"; do
    while pid_alive "${pids[$i]}" "${starts[$i]}"; do
      if ((SECONDS >= deadline)); then
        note "${names[$i]} (pid ${pids[$i]}) ignores SIGTERM; killing it"
        kill -KILL "${pids[$i]}" 2>/dev/null || true
        deadline=$((SECONDS + 5))
      fi
      sleep 0.05
    done
  done
  rm -rf "$BASE_DIR"
}

# ---------------------------------------------------------------- checks

require_root() {
  ((EUID == 0)) || die "must run as root (DNS on port 53, Dovecot mail users, namespaces)"
}

check_settings() {
  local name port
  for name in IMAPS_PORT SUBMISSIONS_PORT LMTP_PORT RELAY_PORT HTTPS_PORT HTTPS_PORT2; do
    port=${!name}
    if ! [[ $port =~ ^[1-9][0-9]{0,4}$ ]] || ((port > 65535)); then
      die "MAILENV_$name must be a port number, got '$port'"
    fi
  done
  local -A seen=()
  for name in IMAPS_PORT SUBMISSIONS_PORT LMTP_PORT RELAY_PORT HTTPS_PORT HTTPS_PORT2; do
    [[ -z ${seen[${!name}]:-} ]] || die "MAILENV_$name and MAILENV_${seen[${!name}]} are both ${!name}"
    seen[${!name}]=$name
  done
  [[ $DNS_ADDR =~ ^127\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] ||
    die "MAILENV_DNS_ADDR must be an address in 127.0.0.0/8, got '$DNS_ADDR'"
  [[ $MAILENV_DIR != *[[:space:]\'\"\\\$\`]* ]] ||
    die "MAILENV_DIR must not contain blanks, quotes, backslashes or \$: '$MAILENV_DIR'"
}

# Fails, naming the owner, when something already listens on a kit port.
# (ss -p walks all of /proc, so it runs only once a port is found taken.)
check_ports_free() {
  local with_owner
  for with_owner in "" p; do
    local netid local_addr users name busy=0
    local -A taken=()
    while read -r netid _ _ _ local_addr _ users; do
      [[ $netid != tcp ]] || taken[${local_addr##*:}]+="$local_addr ${users:-}  "
      case $local_addr in
        "$DNS_ADDR:53" | 0.0.0.0:53 | "*:53" | "[::]:53") taken[dns]+="$netid $local_addr ${users:-}  " ;;
      esac
    done < <(ss -Hltnu$with_owner)
    for name in IMAPS_PORT SUBMISSIONS_PORT LMTP_PORT RELAY_PORT HTTPS_PORT dns; do
      [[ -n ${taken[${!name:-dns}]:-} ]] || continue
      busy=1
      [[ -n $with_owner ]] || continue
      if [[ $name == dns ]]; then
        printf 'mailenv: %s port 53 (MAILENV_DNS_ADDR) is already in use: %s\n' "$DNS_ADDR" "${taken[dns]}" >&2
      else
        printf 'mailenv: port %s (MAILENV_%s) is already in use: %s\n' "${!name}" "$name" "${taken[${!name}]}" >&2
      fi
    done
    ((busy == 1)) || return 0
  done
  die "choose other ports with the MAILENV_*_PORT / MAILENV_DNS_ADDR variables, or stop the other server"
}

# ---------------------------------------------------------------- set-up

# Mail homes and the users file must be reachable by Dovecot's unprivileged
# processes. When MAILENV_DIR sits under a closed folder (e.g. /root), they
# move to /var/tmp and MAILENV_DIR/srv links there.
prepare_srv() {
  SRV=$MAILENV_DIR/srv
  if [[ -d $SRV/mail && ! -L $SRV ]]; then
    return 0
  fi
  if [[ -L $SRV ]] || ! setpriv --reuid=$MAIL_UID --regid=$MAIL_GID --clear-groups -- test -x "$MAILENV_DIR"; then
    local outside=/var/tmp/velmora-mailenv-$KIT_ID
    install -d -m 0755 "$outside" "$outside/mail"
    [[ -L $MAILENV_DIR/srv ]] || { rm -rf "$SRV"; ln -s "$outside" "$SRV"; }
    SRV=$outside
  else
    install -d -m 0755 "$SRV" "$SRV/mail"
  fi
}

make_certs() {
  if [[ -s $TLS_DIR/server.crt && -s $TLS_DIR/server.key && -s $TLS_DIR/ca.pem ]] &&
    openssl x509 -in "$TLS_DIR/server.crt" -noout -checkend 172800 >/dev/null 2>&1; then
    return 0
  fi
  local tmp=$TLS_DIR/new san="" name
  rm -rf "$tmp"
  install -d -m 0700 "$TLS_DIR" "$tmp"
  for name in "${CERT_NAMES[@]}" localhost; do san+="DNS:$name,"; done
  san+="IP:127.0.0.1"
  # The CA may only vouch for test names and loopback, even while it sits in a
  # trust bundle; its key is deleted as soon as the leaf is signed.
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -days "$CERT_DAYS" \
    -subj "/O=Velmora test servers/CN=Velmora throw-away test CA $KIT_ID" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "nameConstraints=critical,permitted;DNS:test,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0" \
    2>"$tmp/openssl.log" || { cat "$tmp/openssl.log" >&2; die "cannot make the test CA"; }
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$tmp/server.key" -out "$tmp/server.crt" -days "$CERT_DAYS" \
    -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -subj "/CN=${CERT_NAMES[0]}" \
    -addext "basicConstraints=critical,CA:FALSE" \
    -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=serverAuth" \
    -addext "subjectAltName=$san" \
    2>>"$tmp/openssl.log" || { cat "$tmp/openssl.log" >&2; die "cannot sign the server certificate"; }
  rm -f "$tmp/ca.key" "$tmp/openssl.log"
  chmod 0644 "$tmp/ca.pem" "$tmp/server.crt"
  mv -f "$tmp/ca.pem" "$tmp/server.crt" "$tmp/server.key" "$TLS_DIR/"
  rmdir "$tmp"
}

make_users() {
  local key value
  PASS1="" PASS2=""
  if [[ -f $ENV_FILE ]]; then
    while IFS='=' read -r key value; do
      case $key in
        MAILENV_PASS) PASS1=$value ;;
        MAILENV_PASS2) PASS2=$value ;;
      esac
    done <"$ENV_FILE"
  fi
  # Passwords (and the hashes made from them) live as long as the state dir.
  if [[ $PASS1 =~ ^[0-9a-f]{24}$ && $PASS2 =~ ^[0-9a-f]{24}$ && -s $SRV/users &&
    -d $SRV/mail/$USER1 && -d $SRV/mail/$USER2 ]]; then
    return 0
  fi
  local random hashes=() lines=""
  random=$(od -An -N24 -tx1 /dev/urandom)
  random=${random//[^0-9a-f]/}
  PASS1=${random:0:24} PASS2=${random:24:24}
  # openssl passwd -stdin hashes one password per line; none reaches argv.
  mapfile -t hashes < <(printf '%s\n%s\n' "$PASS1" "$PASS2" | openssl passwd -6 -stdin)
  ((${#hashes[@]} == 2)) || die "cannot hash the passwords"
  lines+="$USER1:{SHA512-CRYPT}${hashes[0]}:$MAIL_UID:$MAIL_GID::$SRV/mail/$USER1::"$'\n'
  lines+="$USER2:{SHA512-CRYPT}${hashes[1]}:$MAIL_UID:$MAIL_GID::$SRV/mail/$USER2::"$'\n'
  install -d -o $MAIL_UID -g $MAIL_GID -m 0700 "$SRV/mail/$USER1" "$SRV/mail/$USER2"
  # Dovecot's auth process runs as the dovecot user.
  install -m 0640 -o root -g dovecot /dev/stdin "$SRV/users" <<<"${lines%$'\n'}"
}

write_dovecot_conf() {
  local folder mailboxes="" head tail
  for folder in Drafts Sent Trash Junk Archive; do
    mailboxes+="  mailbox $folder {"$'\n'"    special_use = \\$folder"$'\n'"    auto = subscribe"$'\n'"  }"$'\n'
  done
  IFS= read -r -d '' head <<EOF || true
# Generated by mailenv.sh; rewritten at every start.
instance_name = velmora-mailenv-$KIT_ID
base_dir = $BASE_DIR
state_dir = $MAILENV_DIR/dovecot/state
log_path = $LOG_DIR/dovecot.log
protocols = imap lmtp submission
listen = 127.0.0.1
hostname = mail.example.test
postmaster_address = postmaster@example.test
shutdown_clients = yes
default_process_limit = 300
default_client_limit = 2000

ssl = required
ssl_cert = <$TLS_DIR/server.crt
ssl_key = <$TLS_DIR/server.key
ssl_min_protocol = TLSv1.2

auth_mechanisms = plain login
# The default 2 s pause after a failed login only slows the negative tests.
auth_failure_delay = 0
# Failed logins from loopback would otherwise be slowed down more and more
# (up to 15 s each), which makes negative sign-in tests crawl.
login_trusted_networks = 127.0.0.0/8
disable_plaintext_auth = yes
passdb {
  driver = passwd-file
  args = scheme=SHA512-CRYPT $SRV/users
}
userdb {
  driver = passwd-file
  args = $SRV/users
}
first_valid_uid = 1
first_valid_gid = 1

mail_location = maildir:~/Maildir
mail_fsync = never
namespace inbox {
  inbox = yes
  separator = /
EOF
  IFS= read -r -d '' tail <<EOF || true
}

protocol imap {
  # Parallel tests open many sessions from the same address.
  mail_max_userip_connections = 200
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $IMAPS_PORT
    ssl = yes
  }
}

protocol lmtp {
  postmaster_address = postmaster@example.test
}
lda_mailbox_autocreate = yes
service lmtp {
  inet_listener lmtp {
    address = 127.0.0.1
    port = $LMTP_PORT
  }
}

# Dovecot LMTP refuses EHLO, so submission relays through relay_bridge.py.
submission_relay_host = 127.0.0.1
submission_relay_port = $RELAY_PORT
submission_relay_trusted = yes
submission_relay_ssl = no
service submission-login {
  inet_listener submission {
    port = 0
  }
  inet_listener submissions {
    address = 127.0.0.1
    port = $SUBMISSIONS_PORT
    ssl = yes
  }
}

service doveadm {
  unix_listener doveadm-server {
    mode = 0600
  }
}
EOF
  printf '%s%s%s' "$head" "$mailboxes" "$tail" >"$DOVECOT_CONF"
}

# hosts, resolv.conf and CA bundle that testns.sh mounts over the system's.
MARK="# --- velmora test servers ---"
write_namespace_files() {
  local name
  if [[ -s $MAILENV_DIR/ca-bundle.crt && $MAILENV_DIR/ca-bundle.crt -nt $TLS_DIR/ca.pem &&
    $MAILENV_DIR/hosts -nt /etc/hosts && -s $MAILENV_DIR/resolv.conf &&
    $(<"$MAILENV_DIR/resolv.conf") == "nameserver $DNS_ADDR" &&
    ( ! -e /etc/ssl/certs/ca-certificates.crt || $MAILENV_DIR/ca-bundle.crt -nt /etc/ssl/certs/ca-certificates.crt ) ]]; then
    return 0
  fi
  {
    # Cut a previous kit's block: start may run inside a test namespace.
    [[ ! -r /etc/hosts ]] || awk -v mark="$MARK" '$0 == mark { exit } { print }' /etc/hosts
    echo "$MARK"
    for name in "${CERT_NAMES[@]}"; do printf '127.0.0.1\t%s\n' "$name"; done
    printf '127.0.0.1\t%s\n' wrong.velmora.test
  } >"$MAILENV_DIR/hosts.tmp"
  printf 'nameserver %s\n' "$DNS_ADDR" >"$MAILENV_DIR/resolv.conf.tmp"
  {
    if [[ -r /etc/ssl/certs/ca-certificates.crt ]]; then
      awk -v mark="$MARK" '$0 == mark { exit } { print }' /etc/ssl/certs/ca-certificates.crt
    fi
    echo "$MARK"
    cat "$TLS_DIR/ca.pem"
  } >"$MAILENV_DIR/ca-bundle.crt.tmp"
  chmod 0644 "$MAILENV_DIR/hosts.tmp" "$MAILENV_DIR/resolv.conf.tmp" "$MAILENV_DIR/ca-bundle.crt.tmp"
  mv -fT "$MAILENV_DIR/hosts.tmp" "$MAILENV_DIR/hosts"
  mv -fT "$MAILENV_DIR/resolv.conf.tmp" "$MAILENV_DIR/resolv.conf"
  mv -fT "$MAILENV_DIR/ca-bundle.crt.tmp" "$MAILENV_DIR/ca-bundle.crt"
}

env_line() {
  local key=$1 value=$2
  [[ $value != *[$'\n'\']* ]] || die "cannot write $key: value holds a quote or newline"
  if [[ $value =~ ^[A-Za-z0-9_@%+=:,./-]*$ ]]; then
    printf '%s=%s\n' "$key" "$value"
  else
    printf "%s='%s'\n" "$key" "$value"
  fi
}

write_env() {
  local tmp=$ENV_FILE.tmp
  rm -f "$tmp"
  (
    umask 077
    set -o noclobber
    {
      echo "# Test server kit; written by mailenv.sh start. Holds passwords: keep 0600."
      env_line MAILENV_DIR "$MAILENV_DIR"
      env_line MAILENV_USER "$USER1"
      env_line MAILENV_PASS "$PASS1"
      env_line MAILENV_USER2 "$USER2"
      env_line MAILENV_PASS2 "$PASS2"
      env_line MAILENV_CA "$TLS_DIR/ca.pem"
      env_line MAILENV_IMAP_HOST imap.velmora.test
      env_line MAILENV_SMTP_HOST smtp.velmora.test
      env_line MAILENV_IMAPS_PORT "$IMAPS_PORT"
      env_line MAILENV_SUBMISSIONS_PORT "$SUBMISSIONS_PORT"
      env_line MAILENV_LMTP_PORT "$LMTP_PORT"
      env_line MAILENV_RELAY_PORT "$RELAY_PORT"
      env_line MAILENV_HTTPS_PORT "$HTTPS_PORT"
      env_line MAILENV_DNS_ADDR "$DNS_ADDR"
      env_line MAILENV_DOVECOT_CONF "$DOVECOT_CONF"
      env_line MAILENV_OUTBOX "$MAILENV_DIR/outbox"
      env_line MAILENV_WWW "$MAILENV_DIR/www"
      env_line MAILENV_HTTPS_LOG "$LOG_DIR/https.log"
      env_line MAILENV_HOSTS "$MAILENV_DIR/hosts"
      env_line MAILENV_RESOLV "$MAILENV_DIR/resolv.conf"
      env_line MAILENV_CA_BUNDLE "$MAILENV_DIR/ca-bundle.crt"
      # The sound server with the null sink "velmora_null" (empty when it did not start).
      env_line MAILENV_PULSE_SERVER "$PULSE_SERVER_ADDR"
    } >"$tmp"
  )
  mv -f "$tmp" "$ENV_FILE"
}

# ---------------------------------------------------------------- launch

# Starts a daemon in its own session with its output in a log; the recorded
# pid is the daemon itself (setsid execs in place when not a group leader).
# The lock descriptor is closed for it, or the daemon would hold the lock.
launch() {
  local name=$1
  shift
  setsid "$@" </dev/null >>"$LOG_DIR/$name.log" 2>&1 9>&- &
  record_pid "$name" "$!"
}

# Waits until every expected listener is up, or reports the service that died.
wait_listening() {
  local deadline=$((SECONDS + 15)) listeners missing s want local_addr
  local -A expect=(
    [dovecot]="127.0.0.1:$IMAPS_PORT 127.0.0.1:$SUBMISSIONS_PORT 127.0.0.1:$LMTP_PORT"
    [relay]="127.0.0.1:$RELAY_PORT"
    [https]="127.0.0.1:$HTTPS_PORT"
    [dns]="$DNS_ADDR:53"
  )
  while :; do
    listeners=" "
    while read -r _ _ _ local_addr _; do listeners+="$local_addr "; done < <(ss -Hltn)
    missing=""
    for s in "${SERVICES[@]}"; do
      service_running "$s" || {
        tail -n 20 "$LOG_DIR/$s.log" >&2 2>/dev/null || true
        [[ $s != dovecot ]] || tail -n 20 "$LOG_DIR/dovecot.log" >&2 2>/dev/null || true
        stop_services
        die "$s exited during start; log: $LOG_DIR/$s.log"
      }
      for want in ${expect[$s]}; do
        [[ $listeners == *" $want "* ]] || missing+=" $s($want)"
      done
    done
    [[ -n $missing ]] || return 0
    if ((SECONDS >= deadline)); then
      stop_services
      die "not listening after 15 s:$missing; logs in $LOG_DIR"
    fi
    sleep 0.02
  done
}

# The second HTTPS listener (same folder, same certificate). Not fatal: when
# its port is taken or it does not come up, the rest of the kit stays as it is
# and only callers that need the standard port go without it.
start_https2() {
  local pid deadline busy
  service_running https2 && return 0
  busy=$(ss -Hltn "sport = :$HTTPS_PORT2")
  if [[ -n $busy ]]; then
    note "port $HTTPS_PORT2 (MAILENV_HTTPS_PORT2) is already in use; the second HTTPS listener is" \
      "not started (account discovery in the app cannot reach the kit)"
    return 0
  fi
  setsid "$PY" "$HERE/https_peer.py" --listen 127.0.0.1 --port "$HTTPS_PORT2" \
    --cert "$TLS_DIR/server.crt" --key "$TLS_DIR/server.key" --root "$MAILENV_DIR/www" \
    </dev/null >>"$LOG_DIR/https2.log" 2>&1 9>&- &
  pid=$!
  if proc_info "$pid"; then printf '%s %s\n' "$pid" "$PROC_START" >"$PID_DIR/https2.pid"; fi
  deadline=$((SECONDS + 15))
  until [[ -n $(ss -Hltn "src 127.0.0.1 and sport = :$HTTPS_PORT2") ]]; do
    if ! service_running https2 || ((SECONDS >= deadline)); then
      tail -n 5 "$LOG_DIR/https2.log" >&2 2>/dev/null || true
      note "the second HTTPS listener on port $HTTPS_PORT2 did not come up; log: $LOG_DIR/https2.log"
      return 0
    fi
    sleep 0.02
  done
}

cmd_start() {
  require_root
  check_settings
  mkdir -p "$MAILENV_DIR"
  exec 9>"$MAILENV_DIR/.lock"
  flock -w 60 9 || die "another mailenv.sh holds $MAILENV_DIR/.lock"

  running_count
  local n=$RUNNING
  if ((n == ${#SERVICES[@]})) && [[ -f $ENV_FILE ]]; then
    start_https2
    note "already running in $MAILENV_DIR (env: $ENV_FILE)"
    return 0
  fi
  if ((n > 0)); then
    note "only $n of ${#SERVICES[@]} services running in $MAILENV_DIR; restarting them"
    stop_services
  fi
  check_ports_free

  [[ ! -d $BASE_DIR ]] || rm -rf "$BASE_DIR"
  install -d -m 0755 "$MAILENV_DIR" "$PID_DIR" "$LOG_DIR" "$MAILENV_DIR/outbox" "$MAILENV_DIR/www" \
    "$MAILENV_DIR/dovecot/state" "${BASE_DIR%/*}" "$BASE_DIR"
  prepare_srv
  make_certs
  make_users
  write_dovecot_conf

  launch dovecot dovecot -F -c "$DOVECOT_CONF"
  launch relay "$PY" "$HERE/relay_bridge.py" --listen 127.0.0.1 --port "$RELAY_PORT" \
    --lmtp-port "$LMTP_PORT" --users "$SRV/users" --outbox "$MAILENV_DIR/outbox"
  launch https "$PY" "$HERE/https_peer.py" --listen 127.0.0.1 --port "$HTTPS_PORT" \
    --cert "$TLS_DIR/server.crt" --key "$TLS_DIR/server.key" --root "$MAILENV_DIR/www"
  # DNS for *.test only: unknown .test names get NXDOMAIN, every other name
  # REFUSED (no upstream servers, so nothing leaves the machine).
  launch dns dnsmasq --keep-in-foreground --log-facility=- --log-queries \
    --conf-file=/dev/null --no-resolv --no-hosts --no-poll --bind-interfaces \
    --listen-address="$DNS_ADDR" --port=53 --user=nobody --group=nogroup --pid-file= \
    --local=/test/ \
    --host-record=imap.velmora.test,127.0.0.1 --host-record=smtp.velmora.test,127.0.0.1 \
    --host-record=mail.example.test,127.0.0.1 --host-record=autoconfig.example.test,127.0.0.1 \
    --mx-host=example.test,mail.example.test,10 --mx-host=example.test,backup-mx.example.test,20 \
    --srv-host=_imaps._tcp.example.test,mail.example.test,"$IMAPS_PORT",0,1 \
    --srv-host=_submissions._tcp.example.test,mail.example.test,"$SUBMISSIONS_PORT",0,1
  write_namespace_files # while the servers come up
  wait_listening
  # Sound is optional for the kit: the tests that need it skip without it.
  PULSE_SERVER_ADDR=$("$HERE/pulse.sh" start "$MAILENV_DIR" 9>&-) ||
    { PULSE_SERVER_ADDR=""; note "PulseAudio did not start; the sound tests will skip"; }
  write_env
  start_https2
  note "started in $MAILENV_DIR (IMAPS $IMAPS_PORT, submissions $SUBMISSIONS_PORT, LMTP $LMTP_PORT," \
    "relay $RELAY_PORT, HTTPS $HTTPS_PORT, DNS $DNS_ADDR:53); env: $ENV_FILE"
}

cmd_stop() {
  require_root
  [[ -d $MAILENV_DIR ]] || { note "nothing to stop in $MAILENV_DIR"; return 0; }
  exec 9>"$MAILENV_DIR/.lock"
  flock -w 60 9 || die "another mailenv.sh holds $MAILENV_DIR/.lock"
  stop_services
  "$HERE/pulse.sh" stop "$MAILENV_DIR" 9>&- || true
  note "stopped ($MAILENV_DIR)"
}

cmd_status() {
  local s n=0
  for s in "${SERVICES[@]}"; do
    if recorded "$s"; then
      if pid_alive "$REC_PID" "$REC_START"; then
        printf '%-8s running  pid %s\n' "$s" "$REC_PID"
        n=$((n + 1))
        continue
      fi
      printf '%-8s dead     (pid %s recorded)\n' "$s" "$REC_PID"
    else
      printf '%-8s stopped\n' "$s"
    fi
  done
  for s in "${OPTIONAL_SERVICES[@]}"; do
    if recorded "$s" && pid_alive "$REC_PID" "$REC_START"; then
      printf '%-8s running  pid %s (optional)\n' "$s" "$REC_PID"
    else
      printf '%-8s stopped  (optional)\n' "$s"
    fi
  done
  printf 'dir      %s\n' "$MAILENV_DIR"
  ((n == ${#SERVICES[@]})) && return 0
  ((n == 0)) && return 3
  return 1
}

require_running() {
  running_count
  [[ $RUNNING == "${#SERVICES[@]}" && -f $ENV_FILE ]] ||
    die "the kit in $MAILENV_DIR is not running; run: $0 start"
}

doveadm_() { doveadm -c "$DOVECOT_CONF" "$@"; }

cmd_seed() {
  require_root
  (($# >= 1 && $# <= 3)) || die "usage: mailenv.sh seed N [MAILBOX [USER]]"
  local count=$1 mailbox=${2:-INBOX} user=${3:-$USER1} path
  [[ $count =~ ^[0-9]+$ ]] || die "seed: N must be a number, got '$count'"
  require_running
  path=$(doveadm_ mailbox path -u "$user" "$mailbox") || die "seed: no mailbox path for $user / $mailbox"
  [[ $path == /* ]] || die "seed: unexpected mailbox path '$path'"
  setpriv --reuid=$MAIL_UID --regid=$MAIL_GID --clear-groups -- \
    "$PY" "$HERE/seed_maildir.py" --dir "$path" --count "$count" --user "$user" \
    --mailbox "$mailbox" --seed "${MAILENV_SEED:-1}"
  # Dovecot assigns UIDs and indexes the new files on this first look.
  doveadm_ mailbox status -u "$user" "messages uidnext unseen" "$mailbox"
}

cmd_reset() {
  require_root
  (($# <= 1)) || die "usage: mailenv.sh reset [USER]"
  require_running
  local users=("$USER1" "$USER2") user home
  (($# == 1)) && users=("$1")
  for user in "${users[@]}"; do
    home=$(awk -F: -v u="$user" '$1==u {print $6}' "$MAILENV_DIR/srv/users")
    [[ -n $home && $home == /* ]] || die "reset: unknown user '$user'"
    doveadm_ kick "$user" >/dev/null 2>&1 || true
    rm -rf "$home/Maildir"
    note "dropped the mail of $user"
  done
}

cmd_env() {
  [[ -f $ENV_FILE ]] || die "no env file in $MAILENV_DIR; run: $0 start"
  cat "$ENV_FILE"
}

main() {
  local cmd=${1:-}
  (($# > 0)) && shift
  case $cmd in
    start) (($# == 0)) || die "usage: mailenv.sh start"; cmd_start ;;
    stop) cmd_stop ;;
    status) cmd_status ;;
    seed) cmd_seed "$@" ;;
    reset) cmd_reset "$@" ;;
    env) cmd_env ;;
    *) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" >&2; exit 2 ;;
  esac
}

main "$@"
