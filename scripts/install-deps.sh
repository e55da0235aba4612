#!/usr/bin/env bash
# Installs the Debian packages that building and testing tavro need, when any
# is missing. A quick no-op when all are present.
#
#   scripts/install-deps.sh [EXTRA-PACKAGE...]
#
# As root it installs under a /usr/sbin/policy-rc.d that denies every service
# start, so that installing a server package (dovecot-pop3d, postfix for the
# benchmarks) does not start its daemon; the machine's own policy, or none,
# is what remains afterwards.
set -euo pipefail

packages=(cmake ninja-build g++ libasio-dev libgtest-dev libgmock-dev googletest
          libbenchmark-dev libcli11-dev pkgconf groff-base python3-aiosmtpd dovecot-pop3d
          libgsasl-dev libssl-dev openssl ca-certificates libgmime-3.0-dev libmagic-dev media-types mpack s-nail mutt zsh git git-email libmailtools-perl libemail-valid-perl msmtp
          xvfb xdotool libxcb1-dev
          qt6-base-dev libgl-dev libglib2.0-dev fonts-dejavu-core
          "$@")

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ $status == ii* ]] || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

if ((EUID == 0)); then
  sudo=(env DEBIAN_FRONTEND=noninteractive)
  # Installing a server package must not start its daemon, so for the time
  # of the install /usr/sbin/policy-rc.d denies every start (exit 101). The
  # machine is left as it was found: a policy that already denies stays
  # untouched, another one is put back afterwards, and none is left where
  # there was none. Our own runs wait for each other, so that one of them
  # cannot take away the policy that another is still installing under.
  guard=/usr/sbin/policy-rc.d
  lockdir=/run/lock
  [[ -d $lockdir ]] || lockdir=/tmp
  exec 9>"$lockdir/tavro-install-deps.lock"
  flock 9
  if [[ ! -e $guard ]] || ! grep -qx 'exit 101' "$guard"; then
    saved=
    if [[ -e $guard || -L $guard ]]; then
      saved=$(mktemp "$guard.saved.XXXXXX")
      mv -f "$guard" "$saved"
      trap 'mv -f "$saved" "$guard"' EXIT
    else
      trap 'rm -f "$guard"' EXIT
    fi
    # The EXIT trap must run on an interrupt too.
    trap 'exit 130' INT
    trap 'exit 143' TERM
    printf '#!/bin/sh\nexit 101\n' >"$guard"
    chmod 755 "$guard"
  fi
else
  sudo=(sudo env DEBIAN_FRONTEND=noninteractive)
fi

echo "install-deps: installing ${missing[*]}" >&2
# A machine that has never fetched its package lists finds nothing to install.
if ! compgen -G '/var/lib/apt/lists/*_Packages' >/dev/null; then
  "${sudo[@]}" apt-get update -q
fi
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
