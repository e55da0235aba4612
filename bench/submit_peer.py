"""The peer of tavro-bench-submit: Python's smtplib, every message on one
connection.

    submit_peer.py --port PORT [--count N] [--size BYTES]
        [--security none|starttls|tls] [--ca PEM] [--user NAME --password SECRET]

Sends the message of smtp_peer.py N times to 127.0.0.1:PORT and prints the
same key=value line.
"""

import argparse
import resource
import smtplib
import ssl
import time

from smtp_peer import bench_message


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--size", type=int, default=10240)
    p.add_argument("--security", choices=("none", "starttls", "tls"), default="none")
    p.add_argument("--ca")
    p.add_argument("--user")
    p.add_argument("--password", default="")
    a = p.parse_args()
    body = bench_message(a.size)
    context = ssl.create_default_context(cafile=a.ca) if a.security != "none" else None

    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    if a.security == "tls":
        s = smtplib.SMTP_SSL("127.0.0.1", a.port, context=context)
    else:
        s = smtplib.SMTP("127.0.0.1", a.port)
    with s:
        if a.security == "starttls":
            s.starttls(context=context)
        if a.user:
            s.login(a.user, a.password)
        for _ in range(a.count):
            s.sendmail("bench@example.org", ["sink@example.net"], body)
    wall = time.perf_counter() - start

    after = resource.getrusage(resource.RUSAGE_SELF)
    print("client=smtplib messages=%d bytes=%d wall_s=%.3f msgs_per_s=%.1f user_s=%.3f sys_s=%.3f"
          % (a.count, a.size, wall, a.count / wall, after.ru_utime - before.ru_utime,
             after.ru_stime - before.ru_stime))


if __name__ == "__main__":
    main()
