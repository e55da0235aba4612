#!/usr/bin/env bash
# The dynamic symbols that libtavro.so defines are its public API and nothing
# else: the C entry points (Dll*, tavro*) and names in namespace tavro, with
# their type information and virtual tables; none of asio (linked in, private),
# none of the library's own internal namespaces, no unique global symbol.
# It links GNU SASL and OpenSSL as usual, defines none of their names itself,
# and needs none of GMime, libmagic, GLib or Qt: those come with the plugins
# it loads from beside itself when first used. The message library exports
# its table alone and does not link libtavro back; nor does the windows'
# renderer, which gets what it calls of libtavro in a table.
#
#   check_exports.sh LIBRARY MESSAGE-LIBRARY [RENDERER]
set -euo pipefail

lib=$1 message=$2 renderer=${3:-}
symbols=$(nm -D --defined-only "$lib")
[[ -n $symbols ]] || { echo "exports: $lib defines no dynamic symbol" >&2; exit 1; }

internal='tavro::(platform|net|sasl|ui|com|component|surface|engine|smtp|pop3|base64|message|detail)::'
public='^((typeinfo for |typeinfo name for |vtable for )?tavro::|(Dll|tavro)[A-Za-z0-9_]*$)'
bad=$(
  while read -r _ kind name; do
    demangled=$(c++filt <<<"$name")
    if [[ $kind == u || $demangled =~ asio || $demangled =~ $internal || ! $demangled =~ $public ]]
    then
      echo "$kind $demangled"
    fi
  done <<<"$symbols"
)
if [[ -n $bad ]]; then
  echo "exports: $lib exports what is not its public API:" >&2
  echo "$bad" >&2
  exit 1
fi

# What hosts look up by name must still be there.
for entry in DllRegisterServer DllUnregisterServer DllGetClassObject DllCanUnloadNow \
             tavroGetGlobalEngine tavroGetTypeLibrary; do
  grep -qE " T $entry\$" <<<"$symbols" || { echo "exports: $lib does not export $entry" >&2; exit 1; }
done

needed_of() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
needed=$(needed_of "$lib")
if grep -E 'gmime|magic|glib|gobject|Qt|tavro' <<<"$needed" >&2; then
  echo "exports: $lib needs what it should load when first used" >&2
  exit 1
fi
for linked in libgsasl libssl libcrypto; do
  grep -q "^$linked\.so" <<<"$needed" || { echo "exports: $lib does not link $linked" >&2; exit 1; }
done
# No stand-ins for OpenSSL's or GNU SASL's functions in libtavro's own code.
own=$(nm --defined-only "$lib" 2>/dev/null | awk '$2 ~ /^[TtWw]$/ {print $3}' |
  grep -E '^(SSL_|SSL_CTX_|X509_|BIO_|ERR_|EVP_|CRYPTO_|OPENSSL_|ASN1_|TLS_|CONF_|gsasl_)' || true)
if [[ -n $own ]]; then
  echo "exports: $lib defines functions of OpenSSL or GNU SASL itself:" >&2
  echo "$own" >&2
  exit 1
fi

plugin=$(nm -D --defined-only "$message" | awk '{print $3}')
if [[ $plugin != tavroMessageFunctions ]]; then
  echo "exports: $message exports more or other than its table:" >&2
  echo "$plugin" >&2
  exit 1
fi
# No cycle: the message library needs nothing of libtavro, by name or symbol.
if needed_of "$message" | grep -E 'tavro' >&2; then
  echo "exports: $message links libtavro back" >&2
  exit 1
fi
back=$(nm -D --undefined-only "$message" | awk '{print $2}' | c++filt | grep -E '^tavro|tavro::' || true)
if [[ -n $back ]]; then
  echo "exports: $message calls into libtavro:" >&2
  echo "$back" >&2
  exit 1
fi
# Nor the renderer: it finds libtavro's table by name, weakly, when a host
# links both; libtavro hands it the table when it loads the renderer itself.
if [[ -n $renderer ]]; then
  if needed_of "$renderer" | grep -E 'tavro' >&2; then
    echo "exports: $renderer links libtavro back" >&2
    exit 1
  fi
  back=$(nm -D --undefined-only "$renderer" | awk '$1 != "w" {print $2}' | c++filt |
    grep -E '^tavro|tavro::' || true)
  if [[ -n $back ]]; then
    echo "exports: $renderer calls into libtavro by name:" >&2
    echo "$back" >&2
    exit 1
  fi
fi
echo "exports: $(wc -l <<<"$symbols") symbols, all of the public API"
