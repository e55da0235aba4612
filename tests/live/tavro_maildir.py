"""An aiosmtpd handler that keeps every accepted message in a Maildir.

    python3 -m aiosmtpd -n -l 127.0.0.1:PORT -c tavro_maildir.Handler MAILDIR

Each message is stored as the server received it, dot-stuffing undone and
CR LF kept (envelope.original_content): the message text followed by the
CR LF that precedes the final dot. Its envelope goes beside it as text,
MAILDIR/envelope/NAME, one field a line, name and value split by a tab:

    mail_from<TAB>sender
    rcpt_to<TAB>recipient          (one line per recipient)
    mail_option<TAB>PARAMETER      (one line per MAIL FROM parameter, BODY=8BITMIME)

Addresses hold no line breaks (a command line ends at the first CR LF).

The envelope is in place before the message appears in MAILDIR/new, and both
are written under tmp/ first and then renamed, so a reader that sees
new/NAME sees the whole message and its envelope.

Run as root into a Maildir that belongs to another user (a POP3 server's
mailbox), the handler gives every file and folder it makes to that user, as a
delivery agent delivering for that user does: the mailbox's server, running
as its owner, can then read and remove them whatever the umask.
"""

import itertools
import os
import socket
import time


class Handler:
    def __init__(self, maildir):
        self.maildir = os.path.abspath(maildir)
        os.makedirs(self.maildir, exist_ok=True)
        st = os.stat(self.maildir)
        self._owner = (st.st_uid, st.st_gid) if os.geteuid() == 0 else None
        for sub in ("tmp", "new", "cur", "envelope"):
            path = os.path.join(self.maildir, sub)
            if not os.path.isdir(path):
                os.mkdir(path)
                self._give(path)
        self._count = itertools.count()

    def _give(self, path):
        if self._owner:
            os.chown(path, *self._owner)

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("tavro_maildir.Handler takes one argument: the Maildir")
        return cls(args[0])

    def _write(self, final, data):
        tmp = os.path.join(self.maildir, "tmp", os.path.basename(final))
        with open(tmp, "wb") as f:
            f.write(data)
        self._give(tmp)
        os.rename(tmp, final)

    async def handle_DATA(self, server, session, envelope):
        name = "%d.P%dQ%d.%s" % (time.time_ns(), os.getpid(), next(self._count),
                                 socket.gethostname())
        fields = [("mail_from", envelope.mail_from)]
        fields += [("rcpt_to", r) for r in envelope.rcpt_tos]
        fields += [("mail_option", o) for o in envelope.mail_options]
        text = "".join("%s\t%s\n" % f for f in fields)
        self._write(os.path.join(self.maildir, "envelope", name),
                    text.encode("utf-8", "surrogateescape"))
        self._write(os.path.join(self.maildir, "new", name), envelope.original_content)
        return "250 Message accepted for delivery"
