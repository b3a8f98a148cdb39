#!/usr/bin/python3
"""Tiny DNS lookup without dig, for checking the test DNS server.

  dnsquery.py system TYPE NAME   ask through the C library's resolver
                                 (res_query: /etc/resolv.conf, as programs do)
  dnsquery.py raw TYPE NAME      send one UDP query to the first nameserver of
                                 /etc/resolv.conf and show the answer's RCODE

TYPE is A, MX, SRV or TXT. Prints "rcode=NAME" and one line per answer record;
exits 0 when the server answered NOERROR, 1 otherwise.
"""

import ctypes
import ctypes.util
import random
import socket
import struct
import sys

TYPES = {"A": 1, "MX": 15, "TXT": 16, "SRV": 33}
RCODES = {0: "NOERROR", 1: "FORMERR", 2: "SERVFAIL", 3: "NXDOMAIN", 4: "NOTIMP", 5: "REFUSED"}
H_ERRNO = {1: "HOST_NOT_FOUND", 2: "TRY_AGAIN", 3: "NO_RECOVERY", 4: "NO_DATA"}


def read_name(msg, pos):
    labels, jumped, end = [], False, pos
    for _ in range(128):
        n = msg[pos]
        if n & 0xC0 == 0xC0:
            if not jumped:
                end = pos + 2
            pos, jumped = ((n & 0x3F) << 8) | msg[pos + 1], True
            continue
        if n == 0:
            return ".".join(labels), (end if jumped else pos + 1)
        labels.append(msg[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    raise ValueError("name loop")


def parse(msg):
    _, flags, qd, an, _, _ = struct.unpack("!HHHHHH", msg[:12])
    pos = 12
    for _ in range(qd):
        _, pos = read_name(msg, pos)
        pos += 4
    records = []
    for _ in range(an):
        name, pos = read_name(msg, pos)
        rtype, _, ttl, rdlen = struct.unpack("!HHIH", msg[pos:pos + 10])
        pos += 10
        rdata = msg[pos:pos + rdlen]
        if rtype == 1:
            text = socket.inet_ntoa(rdata)
        elif rtype == 15:
            text = f"{struct.unpack('!H', rdata[:2])[0]} {read_name(msg, pos + 2)[0]}"
        elif rtype == 33:
            prio, weight, port = struct.unpack("!HHH", rdata[:6])
            text = f"{prio} {weight} {port} {read_name(msg, pos + 6)[0]}"
        elif rtype == 16:
            text = rdata[1:1 + rdata[0]].decode("utf-8", "replace")
        else:
            text = rdata.hex()
        records.append(f"{name} {rtype} {text}")
        pos += rdlen
    return flags & 0xF, records


def system_query(qtype, name):
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    try:
        res_query = libc.res_query
    except AttributeError:  # C libraries that keep it in libresolv
        res_query = ctypes.CDLL(ctypes.util.find_library("resolv")).__res_query
    buf = ctypes.create_string_buffer(65535)
    n = res_query(name.encode("ascii"), 1, TYPES[qtype], buf, len(buf))
    if n < 0:
        # h_errno is thread-local: read it through its accessor.
        where = libc.__h_errno_location
        where.restype = ctypes.POINTER(ctypes.c_int)
        herr = where().contents.value
        return None, [], H_ERRNO.get(herr, str(herr))
    rcode, records = parse(buf.raw[:n])
    return rcode, records, None


def nameserver():
    with open("/etc/resolv.conf") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0] == "nameserver":
                return parts[1]
    raise SystemExit("no nameserver in /etc/resolv.conf")


def raw_query(qtype, name):
    server = nameserver()
    if not server.startswith("127."):
        raise SystemExit(f"nameserver {server} is not on loopback; refusing to send")
    qid = random.randrange(65536)
    question = b"".join(bytes([len(p)]) + p.encode("ascii") for p in name.rstrip(".").split(".")) + b"\0"
    msg = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + question + struct.pack("!HH", TYPES[qtype], 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(3)
        s.sendto(msg, (server, 53))
        answer, _ = s.recvfrom(65535)
    rcode, records = parse(answer)
    return rcode, records, None


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("system", "raw") or sys.argv[2] not in TYPES:
        sys.stderr.write(__doc__)
        return 2
    mode, qtype, name = sys.argv[1:]
    rcode, records, herr = (system_query if mode == "system" else raw_query)(qtype, name)
    if herr:
        print(f"h_errno={herr}")
        return 1
    print(f"rcode={RCODES.get(rcode, rcode)}")
    for r in records:
        print(r)
    return 0 if rcode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
