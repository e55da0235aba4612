#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, moves the prefix elsewhere (the
# package must not remember where it was put, nor point into the build or
# source tree), and uses it the ways a user would: a CMake project with
# find_package, a one-line g++ build with pkg-config, a host that loads the
# library file by name, the installed programs and the manual page. The
# message library that libtavro loads is installed beside it and works from
# there.
#
#   check_install.sh BUILD-DIR SOURCE-DIR VERSION CXX "SANITIZER-FLAGS" [PROGRAM...]
#
# It works in a new temporary directory, removed when all went well and kept
# (its name is printed) when something failed.
#
# SANITIZER-FLAGS are those the build was made with (empty for a plain build):
# a library built with AddressSanitizer can only be linked by programs built
# with it. PROGRAM... are the programs the build has, to be found in bin/.
set -euo pipefail

build=$1 source=$2 version=$3 cxx=$4
read -r -a sanitize <<<"$5"
shift 5
programs=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/tavro-package.XXXXXX")
trap 'if (($? == 0)); then rm -rf "$work"; else echo "package: kept $work" >&2; fi' EXIT
fail() {
  echo "package: $*" >&2
  exit 1
}

# The consumers run with nothing but what the installed tree gives them, and
# the library keeps its settings and registrations out of the user's home.
unset LD_LIBRARY_PATH
mkdir "$work/home"
export XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data

cmake --install "$build" --prefix "$work/staged" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

# The layout.
expect=(include/tavro/tavro.h "lib/libtavro.so.$version" lib/libtavro_host.a
        lib/cmake/tavro/tavroConfig.cmake lib/cmake/tavro/tavroConfigVersion.cmake
        lib/cmake/tavro/tavroTargets.cmake lib/pkgconfig/tavro.pc share/man/man1/tavro.1
        lib/libtavro-message.so.0)
# The renderer of the real windows, where this build has it.
[[ ! -e $build/qt/libtavro-qt.so.0 ]] || expect+=(lib/libtavro-qt.so.0)
for f in "${expect[@]}"; do
  [[ -f $prefix/$f ]] || fail "not installed: $f"
done
for p in "${programs[@]}"; do
  [[ -x $prefix/bin/$p ]] || fail "not installed: bin/$p"
done
soname=$(readelf -d "$prefix/lib/libtavro.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ -n $soname && $(readlink "$prefix/lib/$soname") == "libtavro.so.$version" ]] ||
  fail "lib/$soname is not a link to libtavro.so.$version"
[[ $(readlink "$prefix/lib/libtavro.so") == "$soname" ]] || fail "lib/libtavro.so is not a link to $soname"
# The message library is no library to link against: no link name.
[[ ! -e $prefix/lib/libtavro-message.so ]] || fail "lib/libtavro-message.so is installed"
# The installed programs and library find their libraries where they are
# installed: no run path names the build or source tree, nor holds an empty
# entry (the loader reads one as the current folder).
renderer=()
[[ ! -e $build/qt/libtavro-qt.so.0 ]] || renderer=(lib/libtavro-qt.so.0)
for f in "lib/libtavro.so.$version" lib/libtavro-message.so.0 "${renderer[@]}" "${programs[@]/#/bin/}"; do
  paths=$(readelf -d "$prefix/$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  [[ $paths != *"$build"* && $paths != *"$source"* ]] || fail "$f has the run path $paths"
  [[ ":$paths:" != *::* || -z $paths ]] || fail "$f has an empty entry in its run path: '$paths'"
done
diff <(cd "$source/include" && find tavro -name '*.h' | sort) \
     <(cd "$prefix/include" && find tavro -type f | sort) >&2 ||
  fail "the installed headers differ from include/tavro"
if grep -rlF -e "$build" -e "$source" "$prefix/lib/cmake" "$prefix/lib/pkgconfig" >&2; then
  fail "the package points into the build or source tree"
fi

# find_package: tavro::tavro, linked; tavro::host, loading the file by name.
consumer=$work/consumer
cmake -S "$source/tests/package/consumer" -B "$consumer" -G Ninja \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -Dtavro_version="${version%%.*}.0" \
  -DCMAKE_CXX_FLAGS="${sanitize[*]}" -DCMAKE_EXE_LINKER_FLAGS="${sanitize[*]}" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; fail "the consumer project does not configure"; }
cmake --build "$consumer" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; fail "the consumer project does not build"; }
# Only the installed headers: neither tree nor asio (the library's private
# dependency) may be needed to compile against them.
if grep -F -e "$build" -e "$source/include" "$consumer/compile_commands.json" >&2; then
  fail "the consumer was compiled with a path into the build or source tree"
fi
deps=$("$cxx" -std=c++20 -M -I"$prefix/include" "$source/tests/package/consumer/main.cpp" \
         "$source/tests/package/consumer/host.cpp")
if grep -i 'asio' <<<"$deps" >&2; then
  fail "the public headers include asio"
fi

want='from: Ann <ann@example.org>
subject: Photos
attachment: 1
prepMIME: QUJDRA==
composed: Café, 1 attachment notes.txt text/plain'
got=$("$consumer/consumer") || fail "consumer exited with $?"
[[ $got == "$want" ]] || fail "consumer printed:"$'\n'"$got"$'\n'"instead of:"$'\n'"$want"
# The loader's list is read whole first: grep -q stops at its match, and under
# pipefail the ldd it cut short would fail the check.
loaded=$(ldd "$consumer/consumer")
grep -qF "$prefix/lib/$soname" <<<"$loaded" ||
  fail "consumer does not load $prefix/lib/$soname through its run path: $loaded"
# GMime and libmagic come with the message library, never with the program
# that links libtavro; GNU SASL and OpenSSL are linked by libtavro itself.
if grep -E 'libgmime|libmagic|libglib|libtavro-message' <<<"$loaded" >&2; then
  fail "a program that links libtavro loads GMime or libmagic at its start"
fi
for linked in libgsasl libssl libcrypto; do
  grep -q "$linked" <<<"$loaded" || fail "a program that links libtavro does not load $linked: $loaded"
done

got=$("$consumer/host_consumer" "$prefix/lib/$soname") || fail "host_consumer exited with $?"
[[ $got == $'prepMIME: QUJD\nfrom: Bob\nsubject: Hi' ]] || fail "host_consumer printed:"$'\n'"$got"
if ldd "$consumer/host_consumer" | grep -F libtavro >&2; then
  fail "tavro::host links the library it should load by name"
fi

# The version file: any version of the same major version, none of another.
# (A major version below the installed one can only be asked for from 1 on.)
major=${version%%.*}
others=($((major + 1)))
((major > 0)) && others+=($((major - 1)))
for other in "${others[@]}"; do
  if cmake -S "$source/tests/package/consumer" -B "$work/consumer-$other" -G Ninja \
       -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
       -Dtavro_version="$other" >"$work/consumer-$other.log" 2>&1; then
    fail "find_package accepted tavro $version for version $other"
  fi
  grep -q 'requested version' "$work/consumer-$other.log" ||
    { cat "$work/consumer-$other.log" >&2; fail "find_package failed, but not for the version"; }
done

# pkg-config. Its output carries no run path: the program finds the library
# through LD_LIBRARY_PATH, as any program built this way against a prefix that
# the loader does not search.
command -v pkg-config >/dev/null ||
  fail "pkg-config is missing: install the Debian package pkgconf (or pkg-config)"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[[ $(pkg-config --modversion tavro) == "$version" ]] || fail "pkg-config: version $(pkg-config --modversion tavro)"
# Exactly the command a user types: the file's flags alone must bring the
# standard the headers need, whatever the compiler's default. (A sanitized
# library can only be linked with the sanitizers' own flags, given after.)
# shellcheck disable=SC2046 # the flags are words, as a shell splits them
(cd "$work" && "$cxx" "$source/tests/package/consumer/main.cpp" $(pkg-config --cflags --libs tavro) \
   "${sanitize[@]}" -o pc-consumer) ||
  fail "$cxx main.cpp \$(pkg-config --cflags --libs tavro) does not build"
got=$(LD_LIBRARY_PATH=$prefix/lib "$work/pc-consumer") || fail "pc-consumer exited with $?"
[[ $got == "$want" ]] || fail "pc-consumer printed:"$'\n'"$got"

# Without its message library beside it, libtavro still runs, and a message
# function fails with an error that names the missing file.
mv "$prefix/lib/libtavro-message.so.0" "$work/libtavro-message.so.0"
if got=$("$consumer/consumer" 2>&1); then
  fail "consumer composed a message without the message library: $got"
fi
[[ $got == *"libtavro-message.so.0 cannot be loaded"* ]] ||
  fail "without the message library, consumer printed:"$'\n'"$got"
mv "$work/libtavro-message.so.0" "$prefix/lib/libtavro-message.so.0"

# The command-line host finds its library beside it, wherever the tree is.
for p in "${programs[@]}"; do
  if [[ $p == tavro ]]; then
    "$prefix/bin/tavro" --version >"$work/version.out" 2>&1 ||
      fail "the installed tavro --version exited with $?: $(cat "$work/version.out")"
    grep -qF "$version" "$work/version.out" ||
      fail "the installed tavro is not version $version: $(cat "$work/version.out")"
    # Its completions where bash-completion and zsh look, working with it.
    for f in share/bash-completion/completions/tavro share/zsh/site-functions/_tavro; do
      [[ -f $prefix/$f ]] || fail "not installed: $f"
    done
    got=$(PATH=$prefix/bin:$PATH bash --norc -c 'source "$1" && COMP_WORDS=(tavro se) COMP_CWORD=1 &&
            _tavro && echo "${COMPREPLY[*]}"' bash "$prefix/share/bash-completion/completions/tavro") ||
      fail "the installed bash completion failed"
    [[ $got == 'send sendmail' ]] || fail "the installed bash completion offers '$got' for 'tavro se'"
    # The sendmail link beside it, which runs tavro as sendmail.
    link=$prefix/libexec/tavro/sendmail
    [[ -L $link && -x $link ]] || fail "not installed: libexec/tavro/sendmail, a link to bin/tavro"
    "$link" --help >"$work/sendmail.out" 2>&1 ||
      fail "the installed libexec/tavro/sendmail --help exited with $?: $(cat "$work/sendmail.out")"
    grep -q -- "-t" "$work/sendmail.out" || fail "libexec/tavro/sendmail is not tavro's sendmail"
  fi
done

# The manual page renders without a single warning.
command -v groff >/dev/null || fail "groff is missing: install the Debian package groff-base"
warnings=$(groff -man -Tutf8 -z -ww "$prefix/share/man/man1/tavro.1" 2>&1)
[[ -z $warnings ]] || fail "groff warns about tavro.1:"$'\n'"$warnings"

echo "package: installed, moved and used from $prefix"
