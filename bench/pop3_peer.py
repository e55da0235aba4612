"""The poplib peer of tavro-bench-pop3: one connection, RETR and DELE per message.

    pop3_peer.py --port PORT --user USER --password PASSWORD

Does what checkMail does against 127.0.0.1:PORT: USER, PASS, STAT, then RETR n
and DELE n from the highest number down to 1, then QUIT. Prints one line of
key=value pairs: the messages retrieved, the octets that poplib counted for
them (every line with its line end, stuffing included) and the wall seconds of
the session, connection included.
"""

import argparse
import poplib
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    a = p.parse_args()

    start = time.perf_counter()
    pop = poplib.POP3("127.0.0.1", a.port)
    pop.user(a.user)
    pop.pass_(a.password)
    count, _ = pop.stat()
    octets = 0
    for n in range(count, 0, -1):
        _, _, size = pop.retr(n)
        octets += size
        pop.dele(n)
    pop.quit()
    wall = time.perf_counter() - start
    print(f"messages={count} bytes={octets} session_s={wall:.3f}")


if __name__ == "__main__":
    main()
