#!/usr/bin/env bash
# The toolkit's main job end to end, against real servers of its own on
# 127.0.0.1, over TLS as a provider runs them: a small binary file is encoded
# with `tavro encode`, attached to a MIME message and sent with `tavro send`
# (STARTTLS, then AUTH) to a submission server (aiosmtpd) that delivers into
# the Maildir a POP3 server (Dovecot, STLS) serves; `tavro check` retrieves it, `tavro parse` shows its sender, subject and attachment flag,
# and the attachment, cut out of the retrieved message, cleaned with
# `tavro prep` and decoded with `tavro decode`, must equal the original.
#
#   ./demo.sh
#
# Installs what is missing first (scripts/install-deps.sh; as a normal user
# through sudo) and builds build/. Both servers run with private
# configurations in a temporary folder, on free loopback ports, as children
# of this script, with a certificate for 127.0.0.1 from a throwaway CA that
# openssl makes there (tavro is told to trust it with --cafile); they are stopped by their process ids and the folder is
# removed when it ends, however it ends. Nothing outside build/ is changed:
# the CLI's settings and registrations go to the temporary folder too.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tavro-cli >/dev/null

tavro=$root/build/cli/tavro
python=/usr/bin/python3   # Debian's, which has aiosmtpd
dovecot=/usr/sbin/dovecot
user=demo
password=demo-pw-5Kq
smtp_user=sender@example.org
smtp_password=demo-smtp-8Rw
from=sender@example.org
to=demo@example.net

# Dovecot's login and auth processes run as its own users: the folder must be
# traversable by everyone and its files readable.
umask 022
work=$(mktemp -d "${TMPDIR:-/tmp}/tavro-demo.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data

say() { printf 'demo: %s\n' "$*"; }
fail() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}
# Runs a tavro command, showing it first.
run() {
  printf '$ tavro %s\n' "${*//$work/\$WORK}"
  "$tavro" "$@"
}

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until the child with pid $1 accepts connections on 127.0.0.1:$2; its
# output is in $3.
await_port() {
  local i
  for ((i = 0; i < 600; i++)); do
    kill -0 "$1" 2>/dev/null || fail "$(printf 'the server exited:\n%s' "$(cat "$3")")"
    (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null && return 0
    sleep 0.05
  done
  fail "the server did not accept connections on 127.0.0.1:$2: $(cat "$3")"
}

# --- A throwaway CA and a certificate it signs for 127.0.0.1, both P-256.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=tavro demo CA" -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName = IP:127.0.0.1\nbasicConstraints = CA:FALSE\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/server.ext" -out "$work/server.crt" 2>/dev/null
# The servers drop to users of their own before they read the key.
chmod 644 "$work/server.key"
say "certificates: a throwaway CA ($work/ca.crt) and a server certificate for 127.0.0.1"

# --- The POP3 server: Dovecot, one user whose mailbox is $work/home/Maildir.
# Dovecot will not run a mail process as root: as root, the mailbox belongs to
# nobody; as a normal user every process runs as that user, and nothing can
# chroot.
home=$work/home
maildir=$home/Maildir
mkdir -p "$maildir"/{tmp,new,cur}
if ((EUID == 0)); then
  mail_uid=$(id -u nobody)
  mail_gid=$(getent group nogroup | cut -d: -f3)
  chown -R "$mail_uid:$mail_gid" "$home"
  unprivileged=
  nochroot=
else
  mail_uid=$(id -u)
  mail_gid=$(id -g)
  unprivileged="default_internal_user = $(id -un)
default_internal_group = $(id -gn)
default_login_user = $(id -un)"
  nochroot='chroot ='
fi
# nodelay=y, auth_failure_delay = 0 and the penalty listener's mode 0 take away
# the delay of a failed login.
printf '%s:{PLAIN}%s:%s:%s::%s::nodelay=y\n' "$user" "$password" "$mail_uid" "$mail_gid" \
  "$home" >"$work/passwd"
pop3_port=$(free_port)
cat >"$work/dovecot.conf" <<EOF
$unprivileged
protocols = pop3
listen = 127.0.0.1
base_dir = $work/run
state_dir = $work/state
log_path = $work/dovecot.log
ssl = yes
ssl_cert = <$work/server.crt
ssl_key = <$work/server.key
disable_plaintext_auth = yes
auth_mechanisms = plain login scram-sha-1 scram-sha-256
auth_failure_delay = 0
first_valid_uid = $mail_uid
last_valid_uid = $mail_uid
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $work/passwd
}
userdb {
  driver = passwd-file
  args = username_format=%u $work/passwd
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $pop3_port
  }
  inet_listener pop3s {
    port = 0
  }
  $nochroot
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
  $nochroot
}
EOF
"$dovecot" -F -c "$work/dovecot.conf" </dev/null >"$work/dovecot.out" 2>&1 &
pids+=($!)
await_port "${pids[-1]}" "$pop3_port" "$work/dovecot.out"
say "POP3 server: Dovecot (pid ${pids[-1]}) on 127.0.0.1:$pop3_port with STLS, mailbox of \"$user\""

# --- The SMTP server: aiosmtpd as a submission server, STARTTLS and AUTH
# required, delivering every message into that Maildir (as root, giving each
# file to the mailbox's owner).
smtp_port=$(free_port)
PYTHONPATH="$root/tests/live" PYTHONDONTWRITEBYTECODE=1 PYTHONUNBUFFERED=1 \
  "$python" "$root/tests/live/tavro_smtpd.py" --listen "127.0.0.1:$smtp_port" --maildir "$maildir" \
  --tls starttls --cert "$work/server.crt" --key "$work/server.key" \
  --user "$smtp_user" --password "$smtp_password" \
  </dev/null >"$work/smtp.log" 2>&1 &
pids+=($!)
await_port "${pids[-1]}" "$smtp_port" "$work/smtp.log"
say "SMTP server: aiosmtpd (pid ${pids[-1]}) on 127.0.0.1:$smtp_port with STARTTLS and AUTH, delivering into that mailbox"
echo

# --- A small binary file, every byte value and some random ones, in Base64.
cd "$work"
{
  "$python" -c 'import sys; sys.stdout.buffer.write(bytes(range(256)))'
  head -c 2000 /dev/urandom
} >sample.bin
run encode sample.bin
say "sample.bin: $(wc -c <sample.bin) bytes; sample.bin_64enc: $(tr -d '\r\n' <sample.bin_64enc | wc -c) Base64 characters in lines of 72"

# --- The message: a text part and the Base64 part. Its lines end in LF here;
# tavro send makes them CR LF.
{
  cat <<EOF
From: Demo Sender <$from>
To: <$to>
Subject: tavro demo: sample.bin attached
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="=_tavro_demo"

This is a message in MIME format.

--=_tavro_demo
Content-Type: text/plain; charset=us-ascii

Hello,

sample.bin is attached, encoded by tavro encode.

--=_tavro_demo
Content-Type: application/octet-stream; name="sample.bin"
Content-Transfer-Encoding: base64
Content-Disposition: attachment; filename="sample.bin"

EOF
  tr -d '\r' <sample.bin_64enc
  printf '\n--=_tavro_demo--\n'
} >message.eml
# The password from the environment here; --password-file and
# --password-command are the other ways.
TAVRO_PASSWORD=$smtp_password run send --server 127.0.0.1 --port "$smtp_port" --cafile ca.crt \
  --user "$smtp_user" --from "$from" --to "$to" message.eml
say "sent message.eml ($(wc -c <message.eml) bytes) over STARTTLS, logged in as $smtp_user"

# --- Retrieve it: every message of the mailbox into inbox/, each deleted on the
# server once received.
mkdir inbox
(umask 077 && printf '%s\n' "$password" >password)
run check --server 127.0.0.1 --port "$pop3_port" --cafile ca.crt --user "$user" \
  --password-file password --out inbox
shopt -s nullglob
retrieved=(inbox/*.eml)
((${#retrieved[@]} == 1)) || fail "expected one message in inbox/, found ${#retrieved[@]}"
left=$(find "$maildir/new" "$maildir/cur" -type f | wc -l)
say "retrieved ${retrieved[0]} ($(wc -c <"${retrieved[0]}") bytes); $left left on the server"
run parse inbox/1.eml

# --- The attachment: the lines after the blank line that ends the Base64
# part's header, up to the closing boundary.
awk '{ sub(/\r$/, "") }
     /^Content-Transfer-Encoding: base64$/ { part = 1; next }
     part && !body && $0 == "" { body = 1; next }
     body && /^--=_tavro_demo/ { exit }
     body { print }' inbox/1.eml >attachment.b64
run prep attachment.b64
run decode attachment.b64 attachment.bin
if ! cmp sample.bin attachment.bin; then
  fail "the decoded attachment differs from sample.bin"
fi
echo
say "summary: sample.bin ($(wc -c <sample.bin) bytes) went out encoded in a MIME message through"
say "  SMTP with STARTTLS (127.0.0.1:$smtp_port) and came back through POP3 with STLS"
say "  (127.0.0.1:$pop3_port), both certificates checked against the demo's CA;"
say "  the attachment cut out of the retrieved message decodes to the same bytes (cmp)."
