#!/usr/bin/env python3
"""Loads for the recorder's live half, on loopback, until killed or SECONDS pass.

  live_load.py info PORT N SECONDS       N connections, each a thousand INFO STREAMS
                                         (or GAPS) requests in one write, again and again
  live_load.py stream PORT N SECONDS     N clients streaming from sequence 1, reading all
  live_load.py connects PORT RATE SECONDS  RATE connections a second, each HELLO then closed
  live_load.py stall-server PORT SECONDS a DataLink server that answers ID with half a
                                         reply and then reads nothing more
"""
import socket
import sys
import threading
import time


def until(seconds):
    return time.monotonic() + seconds


def info(port, n, seconds):
    end = until(seconds)

    def one(i):
        level = b"STREAMS" if i % 2 == 0 else b"GAPS"
        while time.monotonic() < end:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=2)
                s.sendall((b"INFO " + level + b"\r\n") * 1000)
                s.settimeout(0.5)
                while time.monotonic() < end:
                    try:
                        if not s.recv(65536):
                            break
                    except socket.timeout:
                        pass
                s.close()
            except OSError:
                time.sleep(0.05)

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def stream(port, n, seconds):
    end = until(seconds)

    def one():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"DATA 1\r\n")
            s.settimeout(0.5)
            while time.monotonic() < end:
                try:
                    if not s.recv(65536):
                        return
                except socket.timeout:
                    pass
        except OSError:
            return

    threads = [threading.Thread(target=one, daemon=True) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def connects(port, rate, seconds):
    end = until(seconds)
    step = 1.0 / rate
    due = time.monotonic()
    while time.monotonic() < end:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
            s.sendall(b"HELLO\r\n")
            s.close()
        except OSError:
            pass
        due += step
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)


def stall_server(port, seconds):
    end = until(seconds)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(8)
    server.settimeout(0.5)
    held = []
    while time.monotonic() < end:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        conn.settimeout(2)
        try:
            conn.recv(4096)
            # "DL", a length, then only half of what it promised.
            conn.sendall(b"DL\x20ID DataLink 2018.078 :: DLP")
        except OSError:
            pass
        held.append(conn)  # never read again


def main():
    mode = sys.argv[1]
    if mode == "info":
        info(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    elif mode == "stream":
        stream(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    elif mode == "connects":
        connects(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))
    elif mode == "stall-server":
        stall_server(int(sys.argv[2]), float(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
