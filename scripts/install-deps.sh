#!/usr/bin/env bash
# Installs the Debian packages that building and testing tavro need, when any
# is missing. A quick no-op when all are present.
#
#   scripts/install-deps.sh [EXTRA-PACKAGE...]
#
# As root it first writes /usr/sbin/policy-rc.d (exit 101), so that installing
# a server package (postfix for the benchmarks) does not start its daemon.
set -euo pipefail

packages=(cmake ninja-build g++ libasio-dev libgtest-dev libgmock-dev googletest
          libbenchmark-dev libcli11-dev pkgconf groff-base python3-aiosmtpd dovecot-pop3d "$@")

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ $status == ii* ]] || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

if ((EUID == 0)); then
  sudo=(env DEBIAN_FRONTEND=noninteractive)
  guard=/usr/sbin/policy-rc.d
  if [[ ! -e $guard ]] || ! grep -qx 'exit 101' "$guard"; then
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
