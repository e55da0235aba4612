"""The peer of tavro-bench-smtp: Python's smtplib, one connection per message.

    smtp_peer.py --port PORT [--count N] [--size BYTES]

Sends the same message as tavro-bench-smtp (header lines, then lines of 76
characters, SIZE bytes in all) N times to 127.0.0.1:PORT and prints the same
key=value line: messages, wall seconds, messages per second, and the user and
system CPU seconds that the sending took.
"""

import argparse
import resource
import smtplib
import time


def bench_message(size):
    m = b"From: bench@example.org\r\nTo: sink@example.net\r\nSubject: bench\r\n\r\n"
    line = bytes(ord("a") + i % 26 for i in range(76)) + b"\r\n"
    parts = [m]
    total = len(m)
    while total + len(line) <= size:
        parts.append(line)
        total += len(line)
    if total + 2 <= size:
        parts.append(b"z" * (size - total - 2) + b"\r\n")
    return b"".join(parts)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--size", type=int, default=10240)
    a = p.parse_args()
    body = bench_message(a.size)
    assert len(body) == a.size

    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    for _ in range(a.count):
        with smtplib.SMTP("127.0.0.1", a.port) as s:
            s.sendmail("bench@example.org", ["sink@example.net"], body)
    wall = time.perf_counter() - start

    after = resource.getrusage(resource.RUSAGE_SELF)
    print("client=smtplib messages=%d bytes=%d wall_s=%.3f msgs_per_s=%.1f user_s=%.3f sys_s=%.3f"
          % (a.count, a.size, wall, a.count / wall, after.ru_utime - before.ru_utime,
             after.ru_stime - before.ru_stime))


if __name__ == "__main__":
    main()
