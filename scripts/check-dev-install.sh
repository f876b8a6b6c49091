#!/usr/bin/env bash
# check-dev-install.sh BUILD_DIR
#
# Checks what developers get from the "dev" install component of a configured and built tree: installs
# it into a throwaway prefix, checks the CMake package, the three libraries and the headers (all that the
# installed headers include is installed, nothing private is), builds tests/consumer against that prefix
# alone, checks that it links no window system (no Qt Widgets, no Qt Gui), and runs it against the local
# vsftpd on 127.0.0.1: an upload with progress that must succeed and land byte for byte, and a wrong
# password that must fail with the server's text. Prints each check; exits non-zero on any failure. Every
# step is bounded in time.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Run by with-servers.sh below, with the servers' variables exported: PROGRAM FILE.
if [[ ${1:-} == --against-servers ]]; then
    program=$2 file=$3
    name=${file##*/}
    size=$(stat -c %s "$file")
    fail=0
    out=$(timeout 60 "$program" "$file" memoire/quil 127.0.0.1 "$FTP_VSFTPD_PORT" "$FTP_USER" "$FTP_PASS" 2>&1) ||
        { echo "FAIL: upload to vsftpd exited $?:"; printf '%s\n' "$out" | tail -n 5; exit 1; }
    echo "ok: upload to vsftpd on 127.0.0.1 exited 0"
    reports=$(grep -c '^sent ' <<<"$out" || true)
    if ((reports >= 1)) && [[ $(grep '^sent ' <<<"$out" | tail -n 1) == "sent $size of $size bytes" ]]; then
        echo "ok: progress reported $reports times, the last at $size of $size bytes"
    else
        echo "FAIL: no progress report ending at $size of $size bytes"; fail=1
    fi
    if grep -q " $name\$" <<<"$out"; then echo "ok: $name in the listing"; else echo "FAIL: $name not listed"; fail=1; fi
    if cmp -s "$file" "$FTP_ROOT_VSFTPD/memoire/quil/$name"; then
        echo "ok: the server's copy equals the file ($size bytes)"
    else
        echo "FAIL: the server's copy differs from the file"; fail=1
    fi
    set +e
    out=$(timeout 60 "$program" "$file" "" 127.0.0.1 "$FTP_VSFTPD_PORT" "$FTP_USER" "not-$FTP_PASS" 2>&1)
    rc=$?
    set -e
    if ((rc == 1)) && grep -q '^error: 530' <<<"$out"; then
        echo "ok: a wrong password exits 1 with the server's refusal ($(grep '^error:' <<<"$out"))"
    else
        echo "FAIL: a wrong password exited $rc: $out"; fail=1
    fi
    exit "$fail"
fi

(($# == 1)) || { echo "usage: ${0##*/} BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
[[ -f $build/CMakeCache.txt ]] || { echo "$build is not a configured build folder" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/check-dev-install.XXXXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # the servers' account reads nothing here, but may need to pass
prefix=$work/prefix
failures=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The libraries as the sources are now (nothing to do after a full build).
timeout 1800 cmake --build "$build" --target nmftp >"$work/build.log" 2>&1 ||
    { tail -n 30 "$work/build.log"; echo "FAIL: building the libraries in $build"; exit 1; }
timeout 300 cmake --install "$build" --prefix "$prefix" --component dev >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; echo "FAIL: cmake --install $build --component dev"; exit 1; }
# Where this build puts them (read after the build, which may have configured again).
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
includedir=$(cache_value CMAKE_INSTALL_INCLUDEDIR)
libdir=${libdir:-lib} includedir=${includedir:-include}
inc=$prefix/$includedir/envoi-ftp
pkg=$prefix/$libdir/cmake/EnvoiFtp
ok "cmake --install --component dev into a throwaway prefix ($(grep -c 'Installing:' "$work/install.log") files)"

for f in "$pkg"/EnvoiFtpConfig.cmake "$pkg"/EnvoiFtpConfigVersion.cmake "$pkg"/EnvoiFtpTargets.cmake \
    "$prefix/$libdir"/libenvoi-ftp-{platform,psock,nmftp}.a \
    "$inc"/net/ftp/NMFtp.h "$inc"/net/psock/Psock.h "$inc"/platform/vcl/Forms.h; do
    if [[ -f $f ]]; then ok "${f#"$prefix"/}"; else fail "${f#"$prefix"/} is missing"; fi
done
stray=$(cd "$prefix" && find . -type f ! -path "./$includedir/envoi-ftp/*" ! -path "./$libdir/*")
if [[ -z $stray ]]; then ok "nothing installed beyond the headers and libraries"; else fail "also installed: $stray"; fi

# Every header that an installed header includes is installed; no installed header needs Qt, POSIX or
# OpenSSL headers; no private header is installed.
missing=0 foreign=0
while IFS= read -r h; do
    while IFS= read -r dep; do
        [[ -f $inc/$dep ]] || { fail "${h#"$inc"/} includes $dep, which is not installed"; missing=1; }
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$h")
    if grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(Q|[^>]*[/.])' "$h"; then
        fail "${h#"$inc"/} includes a header outside the standard library"; foreign=1
    fi
done < <(find "$inc" -name '*.h')
((missing)) || ok "every header included by an installed header is installed ($(find "$inc" -name '*.h' | wc -l) headers)"
((foreign)) || ok "installed headers include only the project's own and the standard library's"
private=$(find "$inc" \( -name '*Internal.h' -o -name HiddenWindow.h -o -name AsciiText.h -o -name PosixNames.h \
    -o -name WindowSystem.h -o -name WidgetsSupport.h \) -printf '%P ')
if [[ -z $private ]]; then ok "no private header installed"; else fail "private headers installed: $private"; fi

# The version file: SameMajorVersion.
version=$(cache_value CMAKE_PROJECT_VERSION)
# shellcheck disable=SC2016 # CMake's variables, for CMake
printf '%s\n' 'include(${FILE})' 'message("${PACKAGE_VERSION_COMPATIBLE}")' >"$work/version.cmake"
compatible() {
    cmake -DPACKAGE_FIND_VERSION="$1" -DPACKAGE_FIND_VERSION_MAJOR="${1%%.*}" \
        -DFILE="$pkg/EnvoiFtpConfigVersion.cmake" -P "$work/version.cmake" 2>&1
}
major=${version%%.*}
if [[ $(compatible "$major.0") == TRUE && $(compatible "$((major + 1)).0") == FALSE ]]; then
    ok "version $version: $major.0 is compatible, $((major + 1)).0 is not"
else
    fail "version file of $version: $major.0 -> $(compatible "$major.0"), $((major + 1)).0 -> $(compatible "$((major + 1)).0")"
fi

# The consumer, built against the prefix alone.
cbuild=$work/consumer-build
if timeout 300 cmake -S "$root/tests/consumer" -B "$cbuild" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/consumer.log" 2>&1 &&
    timeout 600 cmake --build "$cbuild" >>"$work/consumer.log" 2>&1; then
    ok "tests/consumer configured and built against the prefix"
else
    tail -n 30 "$work/consumer.log"
    fail "tests/consumer did not configure or build"
    echo "$failures check(s) failed"
    exit 1
fi
found=$(sed -n 's/^EnvoiFtp_DIR:[A-Z]*=//p' "$cbuild/CMakeCache.txt")
if [[ $found == "$pkg" ]]; then ok "the consumer found EnvoiFtp in the prefix"; else fail "the consumer found EnvoiFtp in $found"; fi

# A console program: it links Qt Core (the event loop of the components' waits) and no window system,
# neither Qt Widgets nor Qt Gui, by what the loader resolves and by its link line.
qt_libs=$(ldd "$cbuild/ftp-upload" | sed -n 's/^[[:space:]]*\(libQt6[A-Za-z]*\)\.so.*/\1/p' | sort -u | tr '\n' ' ')
link_line=$(cat "$cbuild/CMakeFiles/ftp-upload.dir/link.txt" 2>/dev/null || true)
if [[ " $qt_libs" != *" libQt6Core "* ]]; then
    fail "the consumer does not load libQt6Core (ldd: ${qt_libs:-no Qt library})"
elif [[ $qt_libs =~ libQt6(Widgets|Gui) ]]; then
    fail "the consumer loads a window-system library of Qt: $qt_libs"
elif [[ -z $link_line ]]; then
    fail "the consumer's link line is not in its build folder"
elif grep -Eq 'Qt6?(Widgets|Gui)' <<<"$link_line"; then
    fail "the consumer's link line names Qt Widgets or Qt Gui: $(grep -Eo '[^ ]*Qt6?(Widgets|Gui)[^ ]*' <<<"$link_line" | tr '\n' ' ')"
else
    ok "the consumer links Qt Core and no window system (ldd: $qt_libs)"
fi

# Against the local vsftpd, with a file of 4 MiB.
timeout 900 "$root/scripts/servers/install.sh" >"$work/servers-install.log" 2>&1 ||
    { tail -n 20 "$work/servers-install.log"; fail "scripts/servers/install.sh"; }
file=$work/check-dev-install-$$.bin
head -c $((4 << 20)) /dev/urandom >"$file"
chmod 644 "$file"
set +e
timeout 300 "$root/scripts/servers/with-servers.sh" "$0" --against-servers "$cbuild/ftp-upload" "$file" 2>&1 |
    grep -v '^start.sh:'
rc=${PIPESTATUS[0]}
set -e
((rc == 0)) || fail "the consumer against the local vsftpd (exit $rc, see above)"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
