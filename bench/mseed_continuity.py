#!/usr/bin/env python3
"""For bench/measure_uplink.sh: reads files of 512-byte miniSEED 2 records,
one channel a file, and says whether each record starts where the one before
it ended (within half a sample): records, samples, gaps, overlaps."""
import calendar
import struct
import sys

RECORD = 512


def start_and_span(record):
    year, doy, hour, minute, sec, _, frac = struct.unpack(">HHBBBBH", record[20:30])
    n, factor, mult = struct.unpack(">Hhh", record[30:36])
    rate = factor if factor > 0 else -1.0 / factor if factor < 0 else 0
    if mult > 0:
        rate *= mult
    elif mult < 0:
        rate /= -mult
    t = calendar.timegm((year, 1, 1, hour, minute, sec)) + (doy - 1) * 86400 + frac / 1e4
    # blockette 1001 carries the microseconds below the header's 0.1 ms
    offset = struct.unpack(">H", record[46:48])[0]
    while 48 <= offset < RECORD - 8:
        kind, following = struct.unpack(">HH", record[offset:offset + 4])
        if kind == 1001:
            t += struct.unpack(">b", record[offset + 5:offset + 6])[0] / 1e6
        if following <= offset:
            break
        offset = following
    return t, n, rate


def main():
    records = samples = gaps = overlaps = 0
    for name in sys.argv[1:]:
        with open(name, "rb") as f:
            data = f.read()
        end = None
        for at in range(0, len(data) - RECORD + 1, RECORD):
            t, n, rate = start_and_span(data[at:at + RECORD])
            records += 1
            samples += n
            if end is not None and rate:
                if t - end > 0.5 / rate:
                    gaps += 1
                elif end - t > 0.5 / rate:
                    overlaps += 1
            end = t + (n / rate if rate else 0)
    print(f"{records} records, {samples} samples, {gaps} gaps, {overlaps} overlaps")


if __name__ == "__main__":
    main()
