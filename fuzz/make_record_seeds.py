#!/usr/bin/env python3
"""Writes the seed inputs of record_pack_fuzz.cpp into fuzz/corpus/record_pack/.
The byte layout is described at the top of record_pack_fuzz.cpp."""
import os
import random

FRAME, LOST, BAD_DATE, FLUSH = 0, 1, 2, 3
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "record_pack")
os.makedirs(here, exist_ok=True)


def seed(name, set_, rate_code, host, start, ops):
    rate = 1 if rate_code == 0 else 5 * rate_code
    carried = [3, 2, 1][set_]
    rng = random.Random(name)
    out = bytearray([set_, rate_code, host, start])
    for op in ops:
        out.append(op)
        if op & 3 != FLUSH:
            out += bytes(rng.randrange(256) for _ in range(3 * carried * rate))
    with open(os.path.join(here, name), "wb") as f:
        f.write(out)


seed("three-channels-rate-code-20", 0, 20, 0, 5, [FRAME] * 6)
seed("one-channel-rate-code-0-gaps", 2, 0, 0, 3, [FRAME, LOST | 4 << 2, FRAME, LOST, FLUSH, FRAME])
seed("two-channels-rate-code-255-midnight", 1, 255, 0, 0, [FRAME] * 22)
seed("three-channels-host-clock-midnight", 0, 4, 1, 0, [FRAME, FLUSH] * 11)
seed("one-channel-bad-dates", 2, 200, 0, 0, [FRAME, BAD_DATE, BAD_DATE, FRAME, LOST, BAD_DATE])
