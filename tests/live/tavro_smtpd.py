"""aiosmtpd as a provider's submission server, for the live tests of secure
sending: the messages go into a Maildir through tavro_maildir.Handler.

    python3 tavro_smtpd.py --listen 127.0.0.1:PORT --maildir MAILDIR
        [--tls none|starttls|implicit --cert PEM --key PEM]
        [--user NAME --password SECRET]

--tls starttls  STARTTLS is offered and required: every command but EHLO,
                NOOP, QUIT and STARTTLS itself is answered
                "530 Must issue a STARTTLS command first" until TLS is up.
--tls implicit  TLS from the first byte (SMTPS); STARTTLS is not offered.
--user          AUTH PLAIN and LOGIN with this one account, required before
                MAIL ("530 5.7.0 Authentication required"). With STARTTLS,
                AUTH is offered only once TLS is up; with implicit TLS or
                none at all it is offered at once, so that a test can see a
                client refuse to send its password in clear.

The server runs until SIGTERM or SIGINT.
"""

import argparse
import asyncio
import logging
import signal
import ssl
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--maildir", required=True)
    parser.add_argument("--tls", choices=("none", "starttls", "implicit"), default="none")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    args = parser.parse_args()
    host, port = args.listen.rsplit(":", 1)
    if args.tls != "none" and not (args.cert and args.key):
        parser.error("--tls needs --cert and --key")

    context = tls_context(args.cert, args.key) if args.tls != "none" else None
    options = {}
    if args.tls == "starttls":
        options.update(tls_context=context, require_starttls=True)
    if args.user:
        options.update(auth_required=True,
                       authenticator=authenticator(args.user, args.password),
                       # aiosmtpd counts only STARTTLS as encryption.
                       auth_require_tls=args.tls == "starttls")
    # It warns that AUTH without STARTTLS is unsafe, which is the point here.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    handler = Handler(args.maildir)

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
