"""aiosmtpd as a provider's submission server, for the live tests of secure
sending: the messages go into a Maildir through tavro_maildir.Handler.

    python3 tavro_smtpd.py --listen 127.0.0.1:PORT --maildir MAILDIR
        [--tls none|starttls|implicit --cert PEM --key PEM]
        [--user NAME --password SECRET] [--size BYTES] [--refuse DOMAIN]

--tls starttls  STARTTLS is offered and required: every command but EHLO,
                NOOP, QUIT and STARTTLS itself is answered
                "530 Must issue a STARTTLS command first" until TLS is up.
--tls implicit  TLS from the first byte (SMTPS); STARTTLS is not offered.
--user          AUTH SCRAM-SHA-256, SCRAM-SHA-1 (RFC 5802: 4096 iterations,
                the client's proof checked, the server's signature sent as
                the last challenge), PLAIN and LOGIN with this one account,
                required before MAIL ("530 5.7.0 Authentication required").
                With STARTTLS, AUTH is offered only once TLS is up; with
                implicit TLS or none at all it is offered at once, so that a
                test can see a client refuse to send its password in clear.
--size          EHLO says SIZE BYTES, and a MAIL FROM declaring more, or data
                longer than that, is refused with 552.
--refuse        RCPT TO any address at DOMAIN is refused with
                "550 5.1.1 Recipient refused".

The server runs until SIGTERM or SIGINT.
"""

import argparse
import asyncio
import base64
import binascii
import hashlib
import hmac
import logging
import os
import signal
import ssl
import warnings

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword, auth_mechanism

from tavro_maildir import Handler


def tls_context(cert, key):
    # What a server takes: no client certificate asked for.
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.check_hostname = False
    context.load_cert_chain(cert, key)
    return context


def authenticator(user, password):
    expected = LoginPassword(user.encode(), password.encode())

    def check(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data == expected
        return AuthResult(success=ok, handled=False)

    return check


SCRAM_ITERATIONS = 4096


def b64(data):
    return base64.b64encode(data).decode("ascii")


def scram_attributes(message):
    """The attributes of a SCRAM message, "a=x,b=y", as a dict; None if malformed."""
    attributes = {}
    for part in message.split(","):
        if len(part) < 2 or part[1] != "=":
            return None
        attributes.setdefault(part[0], part[2:])
    return attributes


async def scram(server, args, digest, user, password):
    """The server's side of one SCRAM exchange (RFC 5802) on `server`.

    The client's first message is AUTH's initial response or the answer to an
    empty challenge; the salt is new for every exchange.
    """
    if len(args) > 1:
        try:
            first = base64.b64decode(args[1], validate=True)
        except (binascii.Error, ValueError):
            await server.push("501 5.5.2 Can't decode base64")
            return AuthResult(success=False, handled=True)
    else:
        first = await server.challenge_auth("")
        if first is MISSING:
            return AuthResult(success=False, handled=True)
    first = first.decode("utf-8", "replace")
    # gs2 header: no channel binding ("n" or "y"), no authorization identity.
    header, _, bare = first.partition(",")
    authzid, _, bare = bare.partition(",")
    attributes = scram_attributes(bare)
    if header not in ("n", "y") or authzid or not attributes or "r" not in attributes:
        await server.push("501 5.5.2 Malformed SCRAM client-first message")
        return AuthResult(success=False, handled=True)
    name = attributes.get("n", "").replace("=2C", ",").replace("=3D", "=")
    nonce = attributes["r"] + b64(os.urandom(18))
    salt = os.urandom(16)
    server_first = "r=%s,s=%s,i=%d" % (nonce, b64(salt), SCRAM_ITERATIONS)

    final = await server.challenge_auth(server_first)
    if final is MISSING:
        return AuthResult(success=False, handled=True)
    final = final.decode("utf-8", "replace")
    without_proof, _, proof = final.rpartition(",p=")
    attributes = scram_attributes(without_proof) or {}
    try:
        proof = base64.b64decode(proof, validate=True)
    except (binascii.Error, ValueError):
        proof = b""
    if attributes.get("c") != b64((header + ",,").encode()) or attributes.get("r") != nonce:
        await server.push("501 5.5.2 Malformed SCRAM client-final message")
        return AuthResult(success=False, handled=True)

    salted = hashlib.pbkdf2_hmac(digest, password.encode(), salt, SCRAM_ITERATIONS)
    client_key = hmac.new(salted, b"Client Key", digest).digest()
    stored_key = hashlib.new(digest, client_key).digest()
    auth_message = ",".join((bare, server_first, without_proof)).encode()
    signature = hmac.new(stored_key, auth_message, digest).digest()
    if len(proof) != len(signature) or name != user:
        return AuthResult(success=False, handled=False)
    claimed = bytes(a ^ b for a, b in zip(proof, signature))
    if not hmac.compare_digest(hashlib.new(digest, claimed).digest(), stored_key):
        return AuthResult(success=False, handled=False)

    server_key = hmac.new(salted, b"Server Key", digest).digest()
    verifier = hmac.new(server_key, auth_message, digest).digest()
    # The client proves the server in turn, and then answers with nothing.
    if await server.challenge_auth("v=" + b64(verifier)) is MISSING:
        return AuthResult(success=False, handled=True)
    return AuthResult(success=True, auth_data=LoginPassword(user.encode(), password.encode()))


class SubmissionHandler(Handler):
    """The Maildir handler with the SCRAM mechanisms of one account and a
    domain whose recipients are refused."""

    def __init__(self, maildir, user=None, password="", refuse=None):
        super().__init__(maildir)
        self.user = user
        self.password = password
        self.refuse = "@" + refuse.lower() if refuse else None

    @auth_mechanism("SCRAM-SHA-256")
    async def auth_SCRAM_SHA_256(self, server, args):
        return await scram(server, args, "sha256", self.user, self.password)

    @auth_mechanism("SCRAM-SHA-1")
    async def auth_SCRAM_SHA_1(self, server, args):
        return await scram(server, args, "sha1", self.user, self.password)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse and address.lower().endswith(self.refuse):
            return "550 5.1.1 Recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--maildir", required=True)
    parser.add_argument("--tls", choices=("none", "starttls", "implicit"), default="none")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--size", type=int)
    parser.add_argument("--refuse")
    args = parser.parse_args()
    host, port = args.listen.rsplit(":", 1)
    if args.tls != "none" and not (args.cert and args.key):
        parser.error("--tls needs --cert and --key")

    context = tls_context(args.cert, args.key) if args.tls != "none" else None
    options = {}
    if args.tls == "starttls":
        options.update(tls_context=context, require_starttls=True)
    if args.size:
        options.update(data_size_limit=args.size)
    if not args.user:
        options.update(auth_exclude_mechanism=["SCRAM-SHA-256", "SCRAM-SHA-1"])
    if args.user:
        options.update(auth_required=True,
                       authenticator=authenticator(args.user, args.password),
                       # aiosmtpd counts only STARTTLS as encryption.
                       auth_require_tls=args.tls == "starttls")
    # It warns that AUTH without STARTTLS is unsafe, which is the point here.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    handler = SubmissionHandler(args.maildir, args.user, args.password, args.refuse)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        lambda: SMTP(handler, loop=loop, **options), host=host, port=int(port),
        ssl=context if args.tls == "implicit" else None))
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    loop.run_forever()
    server.close()
    loop.run_until_complete(server.wait_closed())
    loop.close()


if __name__ == "__main__":
    main()
