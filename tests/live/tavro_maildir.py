"""An aiosmtpd handler that keeps every accepted message in a Maildir.

    python3 -m aiosmtpd -n -l 127.0.0.1:PORT -c tavro_maildir.Handler MAILDIR

Each message is stored as the server received it, dot-stuffing undone and
CR LF kept (envelope.original_content): the message text followed by the
CR LF that precedes the final dot. Its envelope goes beside it as text,
MAILDIR/envelope/NAME, one field a line, name and value split by a tab:

    mail_from<TAB>sender
    rcpt_to<TAB>recipient          (one line per recipient)

Addresses hold no line breaks (a command line ends at the first CR LF).

The envelope is in place before the message appears in MAILDIR/new, and both
are written under tmp/ first and then renamed, so a reader that sees
new/NAME sees the whole message and its envelope.
"""

import itertools
import os
import socket
import time


class Handler:
    def __init__(self, maildir):
        self.maildir = os.path.abspath(maildir)
        for sub in ("tmp", "new", "cur", "envelope"):
            os.makedirs(os.path.join(self.maildir, sub), exist_ok=True)
        self._count = itertools.count()

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("tavro_maildir.Handler takes one argument: the Maildir")
        return cls(args[0])

    def _write(self, final, data):
        tmp = os.path.join(self.maildir, "tmp", os.path.basename(final))
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, final)

    async def handle_DATA(self, server, session, envelope):
        name = "%d.P%dQ%d.%s" % (time.time_ns(), os.getpid(), next(self._count),
                                 socket.gethostname())
        fields = [("mail_from", envelope.mail_from)]
        fields += [("rcpt_to", r) for r in envelope.rcpt_tos]
        text = "".join("%s\t%s\n" % f for f in fields)
        self._write(os.path.join(self.maildir, "envelope", name),
                    text.encode("utf-8", "surrogateescape"))
        self._write(os.path.join(self.maildir, "new", name), envelope.original_content)
        return "250 Message accepted for delivery"
