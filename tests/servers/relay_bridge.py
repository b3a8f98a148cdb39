#!/usr/bin/python3
"""SMTP relay between Dovecot's submission service and Dovecot LMTP.

Dovecot submission can only relay to an SMTP server, and Dovecot LMTP refuses
EHLO, so this bridge sits between them:

- recipients in a local domain (a domain of the users file) that are present
  there are delivered over LMTP; unknown local recipients get 550 5.1.1 at RCPT;
- *@reject.test gets 550 5.1.1, *@tempfail.test gets 451 4.3.0 (fault injection);
- every accepted message is captured as OUTBOX/NNNNNN.eml + NNNNNN.json
  (envelope), so tests can check exactly what was sent, Bcc included;
  other recipients are only captured.

It advertises ENHANCEDSTATUSCODES and answers with enhanced codes, so Dovecot
passes the replies through unchanged.
"""

import argparse
import asyncio
import json
import os
import signal
import smtplib
import sys
import time

from aiosmtpd.smtp import SMTP


def log(msg):
    sys.stderr.write(time.strftime("%Y-%m-%dT%H:%M:%S ") + msg + "\n")
    sys.stderr.flush()


class Users:
    """The passwd-file users, re-read when the file changes."""

    def __init__(self, path):
        self.path = path
        self.mtime = None
        self.names = set()

    def current(self):
        try:
            mtime = os.stat(self.path).st_mtime_ns
        except FileNotFoundError:
            return set()
        if mtime != self.mtime:
            names = set()
            with open(self.path, encoding="utf-8") as f:
                for line in f:
                    user = line.split(":", 1)[0].strip().lower()
                    if user and not user.startswith("#"):
                        names.add(user)
            self.names, self.mtime = names, mtime
        return self.names

    def domains(self):
        return {u.rsplit("@", 1)[1] for u in self.current() if "@" in u}


def domain_of(address):
    return address.rsplit("@", 1)[1].lower() if "@" in address else ""


class Bridge:
    def __init__(self, users, outbox, lmtp_host, lmtp_port, hostname):
        self.users = users
        self.outbox = outbox
        self.lmtp = (lmtp_host, lmtp_port)
        self.hostname = hostname
        os.makedirs(outbox, exist_ok=True)
        numbers = [int(n.split(".")[0]) for n in os.listdir(outbox)
                   if n.endswith(".json") and n.split(".")[0].isdigit()]
        self.next_number = max(numbers, default=0) + 1

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        responses.insert(len(responses) - 1, "250-ENHANCEDSTATUSCODES")
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 2.1.0 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        domain = domain_of(address)
        if domain == "reject.test":
            return f"550 5.1.1 <{address}> Recipient rejected (test domain)"
        if domain == "tempfail.test":
            return f"451 4.3.0 <{address}> Temporary failure (test domain)"
        if domain in self.users.domains() and address.lower() not in self.users.current():
            return f"550 5.1.1 <{address}> No such user here"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 2.1.5 OK"

    def deliver(self, mail_from, recipients, data, utf8):
        """One LMTP transaction per recipient: LMTP answers DATA once per
        recipient, which smtplib's sendmail() does not read."""
        with smtplib.LMTP(*self.lmtp, local_hostname=self.hostname, timeout=30) as lmtp:
            for rcpt in recipients:
                options = ["SMTPUTF8"] if utf8 and lmtp.has_extn("smtputf8") else []
                refused = lmtp.sendmail(mail_from, [rcpt], data, mail_options=options)
                if refused:
                    raise smtplib.SMTPRecipientsRefused(refused)

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content or envelope.content
        local = set(self.users.current())
        to_deliver = [r for r in envelope.rcpt_tos if r.lower() in local]
        utf8 = envelope.smtp_utf8 or any(not r.isascii() for r in envelope.rcpt_tos)
        if to_deliver:
            try:
                await asyncio.get_running_loop().run_in_executor(
                    None, self.deliver, envelope.mail_from, to_deliver, data, utf8)
            except (smtplib.SMTPException, OSError) as e:
                log(f"LMTP delivery failed: {e!r}")
                return "451 4.3.0 Local delivery failed, try again later"
        number = self.next_number
        self.next_number += 1
        stem = os.path.join(self.outbox, f"{number:06d}")
        with open(stem + ".eml", "wb") as f:
            f.write(data)
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "mail_options": list(envelope.mail_options),
            "delivered": to_deliver,
            "received": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        }
        # Written last and renamed into place: a test that sees the .json
        # finds the complete .eml beside it.
        with open(stem + ".json.tmp", "w", encoding="utf-8") as f:
            json.dump(meta, f, ensure_ascii=False)
        os.replace(stem + ".json.tmp", stem + ".json")
        log(f"accepted {number:06d} from=<{envelope.mail_from}> to={envelope.rcpt_tos} "
            f"delivered={to_deliver} size={len(data)}")
        return f"250 2.0.0 Queued as {number:06d}"


def main():
    ap = argparse.ArgumentParser(description="SMTP -> LMTP relay bridge for the test servers")
    ap.add_argument("--listen", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--lmtp-host", default="127.0.0.1")
    ap.add_argument("--lmtp-port", type=int, required=True)
    ap.add_argument("--users", required=True)
    ap.add_argument("--outbox", required=True)
    ap.add_argument("--hostname", default="relay.velmora.test")
    args = ap.parse_args()

    bridge = Bridge(Users(args.users), args.outbox, args.lmtp_host, args.lmtp_port, args.hostname)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(bridge, hostname=args.hostname, ident="velmora relay bridge",
                    decode_data=False, enable_SMTPUTF8=True,
                    data_size_limit=64 * 1024 * 1024, loop=loop)

    server = loop.run_until_complete(loop.create_server(factory, host=args.listen, port=args.port))
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    log(f"listening on {args.listen}:{args.port}, LMTP {args.lmtp_host}:{args.lmtp_port}")
    try:
        loop.run_forever()
    finally:
        server.close()
        log("stopped")


if __name__ == "__main__":
    main()
