#!/usr/bin/env python3
"""Writes the seed inputs of seedlink_fuzz.cpp into fuzz/corpus/seedlink/:
the field's clients' command scripts between records, fills and ticks.
The byte layout is described at the top of seedlink_fuzz.cpp."""
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "seedlink")
os.makedirs(here, exist_ok=True)

RECORD, DROP, FILL, TICK, SAY, PIPELINE = 0, 1, 2, 3, 4, 7


def say(text):
    data = text.encode()
    out = bytearray()
    for i in range(0, len(data), 256):
        chunk = data[i:i + 256]
        out += bytes([SAY, len(chunk) - 1]) + chunk
    return out


def pipeline(text, copies):
    """copies (a multiple of 4, up to 1024) of text (up to 256 bytes) in one write."""
    data = text.encode()
    return bytes([PIPELINE, copies // 4 - 1, len(data) - 1]) + data


def record(stream, step=4 * 4):  # a step of 4 seconds back and forth: 16 is no change
    return bytes([RECORD, stream | (16 + step) << 2 & 0xFF])


def fill(budget_units=255):
    return bytes([FILL, budget_units])


def seed(name, first, records, *actions):
    out = bytearray([first, records])
    for a in actions:
        out += a
    with open(os.path.join(here, name), "wb") as f:
        f.write(out)


seed("libslink4-uni", 0, 12,
     say("HELLO\r\nCAPABILITIES EXTREPLY\r\nSELECT 00HHZ\r\nDATA 4\r\n"), fill(), record(0), fill())
seed("libslink4-multi", 0, 12,
     say("HELLO\r\nCAPABILITIES EXTREPLY\r\nSTATION KALVX XX\r\nSELECT HH?\r\nDATA 4\r\nEND\r\n"),
     fill(40), record(1), fill(40), say("INFO ID\r\n"), fill(3), record(2), fill())
seed("slarchive", 0, 9,
     say("HELLO\rCAPABILITIES SLPROTO:3.1 CAP EXTREPLY NSWILDCARD BATCH\rSTATION KALVX XX\r"
         "DATA 000005\rEND\r"), fill())
seed("obspy", 0, 9,
     say("HELLO\rSTATION  KALVX XX\rSELECT 00HH?.D\rDATA 0x5\rEND\r"), fill(),
     say("INFO ID\r"), record(0), fill())
seed("batch", 0, 6,
     say("BATCH\r\nSTATION NOPE XX\r\nSTATION KALVX XX\r\nSELECT !HHZ\r\nDATA 1\r\nEND\r\n"),
     fill())
seed("wrap", 1, 9, say("DATA 1000000\r\n"), fill(), record(0), record(1), fill())
seed("wrap-five", 2, 9, say("DATA 0x0\r\n"), fill(), bytes([DROP, 3]),
     fill())
seed("fetch", 0, 9, say("FETCH 3\r\n"), fill(), say("BYE\r\n"))
seed("time-window", 0, 30,
     say("TIME 2026,12,15,12,00,03 2026,12,15,12,00,05\r\n"), fill(),
     record(0, 40), record(1, 0), record(2, 0), fill())
seed("data-time", 0, 12,
     say("STATION KALVX\r\nDATA 5 2026,12,15,12,00,01 2026,12,15,12,00,03\r\nEND\r\n"), fill())
seed("info-levels", 0, 20,
     say("INFO ID\r\nINFO CAPABILITIES\r\nINFO STATIONS\r\nINFO STREAMS\r\nINFO GAPS\r\n"
         "INFO CONNECTIONS\r\nINFO ALL\r\nINFO NOSUCH\r\n"), fill(), fill(), fill())
seed("keepalive", 0, 30,
     say("DATA 1\r\n"), fill(2), fill(2), say("INFO ID\r\n"), fill(2), say("INFO STREAMS\r"),
     record(3), fill(2), fill())
seed("limits", 0, 3,
     say("FOO\r\n" * 19 + "HELLO\r\n" + "\r\n" * 9 + "A" * 600), fill(),
     bytes([TICK, 11]), say("\r\n"), fill())
seed("long-line", 0, 3, say("HELLO\r\n" + "A" * 8300 + "\r\n"), fill())
seed("silent", 0, 3, bytes([TICK, 10]), fill())
seed("lost-while-streaming", 0, 20, say("SELECT HHN\r\nDATA 1\r\n"), fill(1),
     bytes([DROP, 9]), record(1), fill())
seed("pipelined-info", 0, 200,
     pipeline("INFO STREAMS\r\n", 1000), fill(), fill(), record(0), fill(), bytes([TICK, 2]),
     fill(), fill())
seed("pipelined-gaps-and-all", 0, 60,
     pipeline("INFO GAPS\r\nINFO ALL\r\nINFO CONNECTIONS\r\n", 256), fill(3), fill(3),
     fill(), fill())
seed("pipelined-negotiation", 0, 12,
     pipeline("HELLO\r\nSTATION KALVX XX\r\nSELECT HHZ\r\n", 8),
     pipeline("DATA 1\r\nEND\r\nINFO ID\r\n", 4), fill(1), fill(1), fill(1), record(0), fill())
seed("pipelined-bad", 0, 3, pipeline("FOO\r\n", 40), fill(), fill(), fill())
seed("pipelined-batch", 0, 9,
     say("BATCH\r\n"), pipeline("SELECT HHZ\r\n", 80), say("DATA 1\r\n"), fill(), fill())
seed("nothing-there", 0, 9,
     say("SELECT ZZZ\r\nDATA\r\nEND\r\n"), fill(), fill(), bytes([TICK, 30]),
     bytes([TICK, 31]), fill(), bytes([TICK, 1]))
seed("idle-negotiating", 0, 3, say("HELLO\r\n"), fill(), bytes([TICK, 61]), fill())
