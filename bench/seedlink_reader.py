#!/usr/bin/env python3
"""A SeedLink reader for bench/measure_seedlink.sh: HELLO, DATA, then packets
for SECONDS; prints the latency of each data record (receipt less its last
sample's time, the recorder being on --clock host) as one number a line,
or with --stall asks for data and never reads."""
import socket
import struct
import sys
import time
import calendar


def last_sample(record):
    year, doy, hour, minute, sec, _, frac = struct.unpack(">HHBBBBH", record[20:30])
    n, factor, mult = struct.unpack(">Hhh", record[30:36])
    rate = factor if factor > 0 else -1.0 / factor if factor < 0 else 0
    if mult > 0:
        rate *= mult
    elif mult < 0:
        rate /= -mult
    t = calendar.timegm(time.strptime(f"{year} {doy}", "%Y %j"))
    t += hour * 3600 + minute * 60 + sec + frac / 10000.0
    return t + ((n - 1) / rate if rate else 0)


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    stall = "--stall" in sys.argv
    s = socket.create_connection(("127.0.0.1", port))
    if stall:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"HELLO\r\n")
    time.sleep(0.2)
    s.recv(4096)
    s.sendall(b"DATA\r\n")
    end = time.time() + seconds
    if stall:
        time.sleep(seconds)
        return
    buf = b""
    s.settimeout(0.5)
    while time.time() < end:
        try:
            d = s.recv(65536)
        except socket.timeout:
            continue
        if not d:
            break
        now = time.time()
        buf += d
        while len(buf) >= 520:
            head, record, buf = buf[:8], buf[8:520], buf[520:]
            if head.startswith(b"SL") and not head.startswith(b"SLINFO"):
                print(f"{now - last_sample(record):.3f}", flush=True)


main()
