#!/usr/bin/env bash
# shellcheck disable=SC2015 # checks read "COND && ok NAME || bad NAME DETAIL"; ok always succeeds
# selfcheck.sh: proves the running test-server kit works the way the tests use
# it: inside testns.sh, with the system trust store and resolver only (curl
# gets no --cacert). Start the kit first: mailenv.sh start.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PY=/usr/bin/python3

if [[ ${1:-} != --inside ]]; then
  exec "$HERE/testns.sh" "$BASH" "$HERE/selfcheck.sh" --inside
fi

# shellcheck disable=SC1090
. "$MAILENV_ENV"
IMAP=imaps://imap.velmora.test:$MAILENV_IMAPS_PORT
SMTP=smtps://smtp.velmora.test:$MAILENV_SUBMISSIONS_PORT
HTTPS=https://autoconfig.example.test:$MAILENV_HTTPS_PORT
TOKEN=selfcheck-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
WORK=$(mktemp -d)
trap 'rm -rf "$WORK" "$MAILENV_WWW/$TOKEN.xml" "$MAILENV_WWW/$TOKEN.xml.__status__"' EXIT

passed=0 failed=0
ok() { printf 'ok    %s\n' "$1"; passed=$((passed + 1)); }
bad() { printf 'FAIL  %s\n' "$1"; [[ -z ${2:-} ]] || printf '%s\n' "$2" | sed 's/^/      /'; failed=$((failed + 1)); }

# curl with the user's credentials from a file (not on the command line).
printf 'user = "%s:%s"\n' "$MAILENV_USER" "$MAILENV_PASS" >"$WORK/cred"
printf 'user = "%s:wrong-%s"\n' "$MAILENV_USER" "$MAILENV_PASS" >"$WORK/badcred"
c() { curl -sS --max-time 20 "$@"; }

# --- IMAPS: LIST over the test name, trusted through the mounted bundle
if out=$(c -K "$WORK/cred" "$IMAP/" 2>&1); then
  missing=""
  for want in '\Drafts) "/" Drafts' '\Sent) "/" Sent' '\Trash) "/" Trash' '\Junk) "/" Junk' \
    '\Archive) "/" Archive' '"/" INBOX'; do
    [[ $out == *"$want"* ]] || missing+=" $want"
  done
  [[ -z $missing ]] && ok "IMAPS LIST shows INBOX and the five special-use folders" ||
    bad "IMAPS LIST lacks:$missing" "$out"
else
  bad "IMAPS LIST" "$out"
fi

rc=0
out=$(c -K "$WORK/badcred" "$IMAP/" 2>&1) || rc=$?
[[ $rc == 67 ]] && ok "IMAPS wrong password refused (curl 67)" || bad "IMAPS wrong password gave rc=$rc" "$out"

# --- the certificate does not carry wrong.velmora.test
rc=0
out=$(c -K "$WORK/cred" "imaps://wrong.velmora.test:$MAILENV_IMAPS_PORT/" 2>&1) || rc=$?
if [[ $rc == 60 && $out == *wrong.velmora.test* ]]; then
  ok "imaps://wrong.velmora.test refused for the certificate name (curl 60)"
else
  bad "wrong.velmora.test gave rc=$rc" "$out"
fi

# --- submission over SMTPS, relay, LMTP, and the message shows up over IMAP
cat >"$WORK/msg.eml" <<EOF
From: Tester <$MAILENV_USER>
To: Tester <$MAILENV_USER>
Subject: $TOKEN
Date: $(LC_ALL=C date -R)
Message-ID: <$TOKEN@example.test>

Self-check message.
EOF
if out=$(c -K "$WORK/cred" "$SMTP" --mail-from "$MAILENV_USER" --mail-rcpt "$MAILENV_USER" \
  --mail-rcpt "someone@elsewhere.test" --upload-file "$WORK/msg.eml" 2>&1); then
  ok "SMTPS submission accepted"
  found=""
  for _ in $(seq 50); do
    out=$(c -K "$WORK/cred" "$IMAP/INBOX" -X "UID SEARCH HEADER Message-ID \"$TOKEN@example.test\"" 2>&1) || true
    if [[ $out =~ \*\ SEARCH\ ([0-9]+) ]]; then found=${BASH_REMATCH[1]}; break; fi
    sleep 0.1
  done
  if [[ -n $found ]] && c -K "$WORK/cred" "$IMAP/INBOX;UID=$found" 2>&1 | grep -q "^Subject: $TOKEN"; then
    ok "the sent message arrived in INBOX (UID $found)"
  else
    bad "the sent message did not arrive in INBOX" "$out"
  fi
  meta=$(grep -l "$TOKEN" "$MAILENV_OUTBOX"/*.eml 2>/dev/null | tail -n1)
  meta=${meta%.eml}.json
  if [[ -f $meta ]] && grep -q '"someone@elsewhere.test"' "$meta" && grep -q "\"mail_from\": \"$MAILENV_USER\"" "$meta"; then
    ok "the relay captured it with its envelope ($(basename "$meta"))"
  else
    bad "no outbox capture with the full envelope" "$(cat "$meta" 2>/dev/null)"
  fi
else
  bad "SMTPS submission" "$out"
fi

for case in "nobody@example.test 550" "x@reject.test 550" "x@tempfail.test 451"; do
  read -r rcpt code <<<"$case"
  rc=0
  out=$(c -K "$WORK/cred" "$SMTP" --mail-from "$MAILENV_USER" --mail-rcpt "$rcpt" \
    --upload-file "$WORK/msg.eml" 2>&1) || rc=$?
  [[ $rc != 0 && $out == *"$code"* ]] && ok "RCPT $rcpt answered $code" || bad "RCPT $rcpt: rc=$rc" "$out"
done

# --- HTTPS file server, forced status, Host header log
printf '<clientConfig token="%s"/>\n' "$TOKEN" >"$MAILENV_WWW/$TOKEN.xml"
if out=$(c -f "$HTTPS/$TOKEN.xml" 2>&1) && [[ $out == *"token=\"$TOKEN\""* ]]; then
  ok "HTTPS GET from autoconfig.example.test"
else
  bad "HTTPS GET" "$out"
fi
echo 503 >"$MAILENV_WWW/$TOKEN.xml.__status__"
code=$(c -o /dev/null -w '%{http_code}' "$HTTPS/$TOKEN.xml" 2>&1) || true
[[ $code == 503 ]] && ok "HTTPS forced status 503" || bad "HTTPS forced status gave $code"
code=$(c -o /dev/null -w '%{http_code}' "$HTTPS/$TOKEN-missing.xml" 2>&1) || true
[[ $code == 404 ]] && ok "HTTPS missing file 404" || bad "HTTPS missing file gave $code"
if grep -F "\"path\": \"/$TOKEN.xml\"" "$MAILENV_HTTPS_LOG" | grep -qF "\"host\": \"autoconfig.example.test:$MAILENV_HTTPS_PORT\""; then
  ok "HTTPS log records the Host header"
else
  bad "HTTPS log lacks the Host header" "$(tail -n 3 "$MAILENV_HTTPS_LOG")"
fi

# --- names: hosts file, then DNS through the system resolver
out=$(getent ahostsv4 imap.velmora.test 2>&1 | head -n1) || true
[[ $out == 127.0.0.1* ]] && ok "imap.velmora.test resolves to 127.0.0.1" || bad "getent imap.velmora.test" "$out"
out=$($PY "$HERE/dnsquery.py" system MX example.test 2>&1) || true
if [[ $out == *"10 mail.example.test"* && $out == *"20 backup-mx.example.test"* ]]; then
  ok "MX example.test through the system resolver"
else
  bad "MX example.test" "$out"
fi
out=$($PY "$HERE/dnsquery.py" system SRV _submissions._tcp.example.test 2>&1) || true
[[ $out == *" $MAILENV_SUBMISSIONS_PORT mail.example.test"* ]] && ok "SRV _submissions._tcp.example.test" ||
  bad "SRV _submissions._tcp.example.test" "$out"
out=$($PY "$HERE/dnsquery.py" raw A nosuch.test 2>&1) || true
[[ $out == rcode=NXDOMAIN* ]] && ok "unknown .test name: NXDOMAIN" || bad "nosuch.test" "$out"
out=$($PY "$HERE/dnsquery.py" raw A example.com 2>&1) || true
[[ $out == rcode=REFUSED* ]] && ok "name outside .test: REFUSED" || bad "example.com" "$out"

# --- secret service
out=$($PY "$HERE/keyringcheck.py" 2>&1) && ok "gnome-keyring secret round trip" || bad "gnome-keyring" "$out"

# --- nothing of the kit listens outside 127.0.0.0/8
pids=" "
for f in "$MAILENV_DIR"/pids/*.pid; do read -r p _ <"$f"; pids+="$p "; done
for _ in 1 2; do # daemons and their children, grandchildren
  for s in /proc/[0-9]*/stat; do
    { read -r line <"$s"; } 2>/dev/null || continue
    read -r -a fields <<<"${line##*) }"
    p=${s//[^0-9]/}
    [[ $pids == *" ${fields[1]} "* && $pids != *" $p "* ]] && pids+="$p "
  done
done
pattern=$(tr -s ' ' '\n' <<<"$pids" | grep . | paste -sd'|')
outside=$(ss -Hltnup | grep -E "pid=($pattern)," | awk '$5 !~ /^127\./' || true)
[[ -z $outside ]] && ok "every kit listener is on 127.0.0.0/8" || bad "kit listeners outside loopback" "$outside"

printf '%d passed, %d failed\n' "$passed" "$failed"
((failed == 0))
