"""A client for the live tests of the secure servers: it plays one dialogue
and prints a transcript, one line per step, "STEP reply" with the server's
reply as received (its first line; CR LF removed).

    python3 tavro_tls_probe.py pop3 HOST PORT --tls none|stls|implicit
        [--login user|plain|login|scram-sha-1|scram-sha-256 --user U --password P]
        [--cafile CA] [--capa]
    python3 tavro_tls_probe.py smtp HOST PORT --tls none|starttls|implicit
        [--login plain|login --user U --password P] [--cafile CA]

TLS is verified against CA for HOST (an address or a name); a failed
handshake prints "TLS <reason>" and ends the dialogue. The POP3 dialogue
ends with STAT once logged in; with --capa it asks for CAPA first (after STLS
when there is one) and prints each line of the list as "CAPA line". The SMTP
dialogue sends one message from --user (or probe@example.org) to
rcpt@example.net, whose Subject is "probe".

Exit status 0: the dialogue ran (whatever the server answered); 1: it broke
off (connection closed, TLS failed).
"""

import argparse
import base64
import hashlib
import hmac
import os
import smtplib
import socket
import ssl
import sys

LIMIT = 60  # seconds; bounds a server that never answers


def out(step, text):
    print("%s %s" % (step, text), flush=True)


def context(args):
    return ssl.create_default_context(cafile=args.cafile)


class Lines:
    def __init__(self, sock):
        self.sock = sock
        self.file = sock.makefile("rb")

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def line(self):
        data = self.file.readline(65536)
        if not data:
            raise ConnectionError("closed")
        return data.rstrip(b"\r\n").decode("utf-8", "replace")

    def ask(self, step, line):
        self.send(line)
        reply = self.line()
        out(step, reply)
        return reply


def b64(data):
    return base64.b64encode(data).decode()


def scram(lines, mechanism, user, password):
    digest = hashlib.sha1 if mechanism == "SCRAM-SHA-1" else hashlib.sha256
    nonce = b64(os.urandom(18))
    first_bare = "n=%s,r=%s" % (user.replace("=", "=3D").replace(",", "=2C"), nonce)
    reply = lines.ask("AUTH", "AUTH %s %s" % (mechanism, b64(("n,," + first_bare).encode())))
    if not reply.startswith("+ "):
        return reply
    server_first = base64.b64decode(reply[2:]).decode()
    fields = dict(f.split("=", 1) for f in server_first.split(","))
    salted = hashlib.pbkdf2_hmac(digest().name, password.encode(),
                                 base64.b64decode(fields["s"]), int(fields["i"]))
    client_key = hmac.new(salted, b"Client Key", digest).digest()
    final_bare = "c=biws,r=" + fields["r"]
    message = ",".join((first_bare, server_first, final_bare)).encode()
    signature = hmac.new(digest(client_key).digest(), message, digest).digest()
    proof = bytes(a ^ b for a, b in zip(client_key, signature))
    reply = lines.ask("AUTH", b64(("%s,p=%s" % (final_bare, b64(proof))).encode()))
    if reply.startswith("+ "):
        # The server's signature; a client checks it, the probe only answers.
        server_key = hmac.new(salted, b"Server Key", digest).digest()
        want = "v=" + b64(hmac.new(server_key, message, digest).digest())
        out("SERVER-SIGNATURE", "ok" if base64.b64decode(reply[2:]).decode() == want else "wrong")
        reply = lines.ask("AUTH", "")
    return reply


def pop3(args):
    sock = socket.create_connection((args.host, args.port), timeout=LIMIT)
    name = args.host
    if args.tls == "implicit":
        sock = context(args).wrap_socket(sock, server_hostname=name)
        out("TLS", "ok")
    lines = Lines(sock)
    out("GREETING", lines.line())
    if args.tls == "stls":
        if not lines.ask("STLS", "STLS").startswith("+OK"):
            return
        sock = context(args).wrap_socket(sock, server_hostname=name)
        out("TLS", "ok")
        lines = Lines(sock)
    if args.capa:
        if lines.ask("CAPA", "CAPA").startswith("+OK"):
            for line in iter(lines.line, "."):
                out("CAPA", line)
    login = args.login
    if login is None:
        return
    if login == "user":
        if lines.ask("USER", "USER " + args.user).startswith("+OK"):
            reply = lines.ask("PASS", "PASS " + args.password)
        else:
            return
    elif login == "plain":
        reply = lines.ask("AUTH", "AUTH PLAIN " +
                          b64(("\0%s\0%s" % (args.user, args.password)).encode()))
    elif login == "login":
        reply = lines.ask("AUTH", "AUTH LOGIN")
        if reply.startswith("+ "):
            reply = lines.ask("AUTH", b64(args.user.encode()))
        if reply.startswith("+ "):
            reply = lines.ask("AUTH", b64(args.password.encode()))
    else:
        reply = scram(lines, login.upper(), args.user, args.password)
    if reply.startswith("+OK"):
        lines.ask("STAT", "STAT")


def smtp_step(step, reply):
    code, text = reply
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    out(step, "%d %s" % (code, text.replace("\n", " | ")))
    return code


def smtp(args):
    if args.tls == "implicit":
        s = smtplib.SMTP_SSL(timeout=LIMIT, context=context(args))
        s._host = args.host  # the name TLS verifies; only the constructor sets it
        smtp_step("GREETING", s.connect(args.host, args.port))
        out("TLS", "ok")
    else:
        s = smtplib.SMTP(timeout=LIMIT)
        s._host = args.host
        smtp_step("GREETING", s.connect(args.host, args.port))
    smtp_step("EHLO", s.ehlo("probe.example.org"))
    if args.tls == "starttls":
        if smtp_step("STARTTLS", s.starttls(context=context(args))) != 220:
            return
        out("TLS", "ok")
        smtp_step("EHLO", s.ehlo("probe.example.org"))
    if args.login:
        s.user, s.password = args.user, args.password
        mech = args.login.upper()
        try:
            reply = s.auth(mech, getattr(s, "auth_" + args.login), initial_response_ok=True)
        except smtplib.SMTPAuthenticationError as e:
            reply = (e.smtp_code, e.smtp_error)
        except smtplib.SMTPException as e:
            reply = (0, str(e))
        smtp_step("AUTH", reply)
    sender = args.user or "probe@example.org"
    if smtp_step("MAIL", s.docmd("MAIL FROM:<%s>" % sender)) != 250:
        return
    if smtp_step("RCPT", s.docmd("RCPT TO:<rcpt@example.net>")) != 250:
        return
    if smtp_step("DATA", s.docmd("DATA")) != 354:
        return
    s.send(b"Subject: probe\r\n\r\nsent by the probe\r\n.\r\n")
    smtp_step("SENT", s.getreply())
    smtp_step("QUIT", s.docmd("QUIT"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("protocol", choices=("pop3", "smtp"))
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("--tls", default="none")
    parser.add_argument("--login")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--cafile")
    parser.add_argument("--capa", action="store_true")
    args = parser.parse_args()
    try:
        (pop3 if args.protocol == "pop3" else smtp)(args)
    except ssl.SSLError as e:
        out("TLS", getattr(e, "verify_message", None) or e.reason or str(e))
        sys.exit(1)
    except (ConnectionError, smtplib.SMTPServerDisconnected) as e:
        out("CLOSED", str(e))
        sys.exit(1)


if __name__ == "__main__":
    main()
