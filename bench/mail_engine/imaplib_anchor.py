#!/usr/bin/env python3
"""The anchor of bench_mail_engine: the IMAP work of one Inbox pass done by
Python's imaplib over TLS, with nothing stored.

  imaplib_anchor.py first|steady HOST PORT USER LIMIT    (password on stdin)

Both modes select INBOX and run UID SEARCH ALL, UNSEEN and FLAGGED, then plan
the same UIDs as the program (the newest LIMIT plus every unread and flagged
one) and fetch them:
  first   with the header items, at most 100 UIDs a command;
  steady  (UID FLAGS) only, at most 500 UIDs a command.
Prints the seconds taken, from connecting to LOGOUT.
"""

import imaplib
import ssl
import sys
import time

HEADER_ITEMS = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])"
FLAG_ITEMS = "(UID FLAGS)"


def search(client, criterion):
    kind, data = client.uid("SEARCH", criterion)
    if kind != "OK":
        raise SystemExit(f"SEARCH {criterion}: {kind}")
    return {int(word) for word in b" ".join(data).split()}


def main():
    mode, host, port, user, limit = sys.argv[1:6]
    password = sys.stdin.readline().rstrip("\n")
    start = time.perf_counter()
    client = imaplib.IMAP4_SSL(host, int(port), ssl_context=ssl.create_default_context())
    client.login(user, password)
    client.select("INBOX")
    every = search(client, "ALL")
    unseen = search(client, "UNSEEN")
    flagged = search(client, "FLAGGED")
    plan = set(sorted(every)[-int(limit):]) | (unseen & every) | (flagged & every)
    uids = sorted(plan)
    items, per = (HEADER_ITEMS, 100) if mode == "first" else (FLAG_ITEMS, 500)
    for at in range(0, len(uids), per):
        kind, data = client.uid("FETCH", ",".join(map(str, uids[at:at + per])), items)
        if kind != "OK":
            raise SystemExit(f"FETCH: {kind}")
    client.logout()
    print(f"{time.perf_counter() - start:.3f} {len(uids)}")


if __name__ == "__main__":
    main()
