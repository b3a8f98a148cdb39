#!/usr/bin/python3
"""Write synthetic messages straight into a Maildir folder.

Much faster than handing each message to Dovecot: the files go into cur/
with their flags in the name and their INTERNALDATE as mtime; a following
`doveadm mailbox status` lets Dovecot assign UIDs (in file-name order, which
here is date order) and build its index.

Content is deterministic for a given --seed, mailbox and starting point:

  message i (0-based within one run) is \\Seen    when i % 3 == 0,
                                        \\Flagged when i % 20 == 0,
                                        has an attachment when i % 50 == 49;
  about one in four is a reply (In-Reply-To / References to an earlier one);
  dates are 10 minutes apart (plus jitter), starting 2024-01-01 00:00 UTC or
  after the newest message an earlier run seeded into the folder (so UID
  order is date order across runs; mail delivered for real is not counted).

Prints one JSON line with counts for the caller.
"""

import argparse
import base64
import json
import os
import random
import sys
import time

FIRST_DATE = 1704067200  # 2024-01-01T00:00:00Z
STEP = 600

FIRST_NAMES = ["Anna", "Ben", "Chloé", "David", "Eva", "Farid", "Greta", "Hugo", "Ines",
               "Jonas", "Katrin", "Lars", "Mia", "Noah", "Olga", "Paul", "Rosa", "Sven",
               "Tanja", "Ulf", "Vera", "Wim", "Yusuf", "Zoë"]
LAST_NAMES = ["Albrecht", "Berger", "Castillo", "Dörfler", "Engel", "Fischer", "García",
              "Huber", "Ivanova", "Jansen", "Krüger", "Lindqvist", "Meyer", "Novak",
              "Okafor", "Petrov", "Quint", "Roth", "Schäfer", "Tanaka"]
DOMAINS = ["elsewhere.test", "lists.example.test", "partner.test", "example.test"]
TOPICS = ["Quarterly report", "Lunch on Friday", "Build is broken again", "Invoice 2024-%04d",
          "Meeting notes", "Travel plans", "Release checklist", "Question about the budget",
          "Server maintenance window", "Welcome aboard", "Photos from the trip",
          "Draft proposal v%d", "Weekly status", "Password policy update", "Bug #%d",
          "Übersicht der Termine", "Café order", "Re-scheduling the review"]
WORDS = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
         "incididunt ut labore et dolore magna aliqua enim ad minim veniam quis nostrud "
         "exercitation ullamco laboris nisi aliquip ex ea commodo consequat duis aute irure "
         "in reprehenderit voluptate velit esse cillum fugiat nulla pariatur").split()


def encode_word(text):
    """RFC 2047 encoded word for non-ASCII header text."""
    if text.isascii():
        return text
    return "=?UTF-8?B?" + base64.b64encode(text.encode("utf-8")).decode("ascii") + "?="


def rfc5322_date(ts):
    return time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(ts))


def newest_seeded(maildir):
    """Date of the newest message an earlier run wrote here (0 if none).
    Mail delivered for real carries today's date and is left out: following
    it would date the new messages in the future."""
    newest = 0
    for sub in ("cur", "new"):
        try:
            with os.scandir(os.path.join(maildir, sub)) as it:
                for entry in it:
                    head = entry.name.split(".", 1)[0]
                    if head.isdigit() and ".velmora-seed," in entry.name:
                        newest = max(newest, int(head))
        except FileNotFoundError:
            pass
    return newest


def ensure_maildir(path, is_inbox):
    for sub in ("", "cur", "new", "tmp"):
        os.makedirs(os.path.join(path, sub), mode=0o700, exist_ok=True)
    if not is_inbox:
        marker = os.path.join(path, "maildirfolder")
        if not os.path.exists(marker):
            open(marker, "w").close()


def body_text(rng, lines):
    out = []
    for _ in range(lines):
        out.append(" ".join(rng.choices(WORDS, k=rng.randint(6, 14))).capitalize() + ".")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", required=True, help="the folder's Maildir (from doveadm mailbox path)")
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--user", required=True, help="recipient address written into To:")
    ap.add_argument("--mailbox", default="INBOX")
    ap.add_argument("--seed", default="1")
    args = ap.parse_args()
    if args.count < 0:
        ap.error("--count must be >= 0")

    ensure_maildir(args.dir, args.mailbox.upper() == "INBOX")
    start = max(FIRST_DATE, newest_seeded(args.dir) + STEP)
    rng = random.Random(f"{args.seed}/{args.mailbox}/{start}")
    tag = f"{args.seed}.{start}"
    tmp_dir = os.path.join(args.dir, "tmp")
    cur_dir = os.path.join(args.dir, "cur")
    pid = os.getpid()

    history = []  # (message_id, references, subject)
    stats = {"count": 0, "seen": 0, "flagged": 0, "attachments": 0, "replies": 0}
    ts = start
    for i in range(args.count):
        ts = start + i * STEP + rng.randrange(0, STEP // 2)
        first, last = rng.choice(FIRST_NAMES), rng.choice(LAST_NAMES)
        sender = f"{first.lower()}.{last.lower()}@{rng.choice(DOMAINS)}"
        sender = sender.encode("ascii", "ignore").decode("ascii")
        message_id = f"<seed-{tag}-{i}@velmora.test>"

        headers = []
        if history and rng.random() < 0.25:
            parent_id, parent_refs, parent_subject = history[rng.randrange(max(0, len(history) - 50), len(history))]
            refs = (parent_refs + [parent_id])[-10:]
            subject = parent_subject if parent_subject.startswith("Re: ") else "Re: " + parent_subject
            headers.append("In-Reply-To: " + parent_id)
            headers.append("References: " + " ".join(refs))
            stats["replies"] += 1
        else:
            refs = []
            topic = rng.choice(TOPICS)
            subject = topic % rng.randint(1, 9999) if "%" in topic else topic
        history.append((message_id, refs, subject))

        head = [
            f"Return-Path: <{sender}>",
            f"From: \"{encode_word(first + ' ' + last)}\" <{sender}>",
            f"To: <{args.user}>",
            f"Subject: {encode_word(subject)}",
            f"Date: {rfc5322_date(ts)}",
            f"Message-ID: {message_id}",
        ] + headers + ["MIME-Version: 1.0"]
        text = f"Hello,\n\n{body_text(rng, rng.randint(2, 12))}\n\n-- \n{first} {last}\n"

        if i % 50 == 49:
            boundary = f"=_seed_{tag}_{i}"
            payload = base64.encodebytes(rng.randbytes(rng.randint(1024, 8192))).decode("ascii")
            name = f"report-{i}.bin"
            head.append(f"Content-Type: multipart/mixed; boundary=\"{boundary}\"")
            body = (f"This is a multi-part message in MIME format.\n\n--{boundary}\n"
                    "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
                    f"{text}\n--{boundary}\n"
                    f"Content-Type: application/octet-stream; name=\"{name}\"\n"
                    "Content-Transfer-Encoding: base64\n"
                    f"Content-Disposition: attachment; filename=\"{name}\"\n\n"
                    f"{payload}\n--{boundary}--\n")
            stats["attachments"] += 1
        else:
            head.append("Content-Type: text/plain; charset=utf-8")
            head.append("Content-Transfer-Encoding: 8bit")
            body = text
        data = ("\n".join(head) + "\n\n" + body).encode("utf-8")

        flags = ""
        if i % 20 == 0:
            flags += "F"
            stats["flagged"] += 1
        if i % 3 == 0:
            flags += "S"
            stats["seen"] += 1
        # S= physical size, W= size with CRLF line ends (RFC822.SIZE): Dovecot
        # takes both from the name and need not read the file for them.
        base = f"{ts}.M{i % 1000000}P{pid}Q{i}.velmora-seed"
        vsize = len(data) + data.count(b"\n")
        name = f"{base},S={len(data)},W={vsize}:2,{flags}"
        tmp_path = os.path.join(tmp_dir, base)
        fd = os.open(tmp_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            os.write(fd, data)
            os.utime(fd, (ts, ts))
        finally:
            os.close(fd)
        os.rename(tmp_path, os.path.join(cur_dir, name))
        stats["count"] += 1

    stats["first_date"] = start if args.count else None
    stats["last_date"] = ts if args.count else None
    json.dump(stats, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
