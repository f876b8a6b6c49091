#!/usr/bin/env bash
# Checks that the tool installs like any desktop program of Debian 12, from a configured and built tree:
#   1. cmake --install of the "app" component into a throwaway prefix puts the program, the launcher entry,
#      every icon size and the AppStream metadata where the desktop looks for them;
#   2. CPack makes the Debian packages; the program's one, unpacked into a throwaway root (dpkg-deb -x),
#      holds the same files under /usr and declares its dependencies (Qt, OpenSSL, Qt's platform plugins);
#   3. desktop-file-validate and appstreamcli validate accept the unpacked launcher entry and metadata;
#   4. the unpacked program starts (offscreen) and ends cleanly on SIGTERM, saying nothing on standard error.
# scripts/check-package.sh BUILD_DIR
set -euo pipefail

build=$(realpath "${1:?usage: check-package.sh BUILD_DIR}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "check-package: $*" >&2
    failures=$((failures + 1))
}

id=fr.envoiftp.EnvoiFtp
expected=(bin/envoi-ftp "share/applications/$id.desktop" "share/metainfo/$id.metainfo.xml")
for size in 16 22 24 32 48 64 128 256; do
    expected+=("share/icons/hicolor/${size}x$size/apps/$id.png")
done

# 1. The install into a prefix.
cmake --install "$build" --prefix "$work/prefix" --component app >/dev/null
for file in "${expected[@]}"; do
    [[ -f $work/prefix/$file ]] || fail "cmake --install: $file is missing"
done
[[ -x $work/prefix/bin/envoi-ftp ]] || fail "cmake --install: bin/envoi-ftp is not executable"

# 2. The Debian packages, the program's unpacked.
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; exit 1; }
deb=$(find "$work/packages" -maxdepth 1 -name 'envoi-ftp_*_*.deb' | head -1)
[[ -n $deb ]] || { fail "cpack made no envoi-ftp package"; exit 1; }
dpkg-deb -x "$deb" "$work/root"
for file in "${expected[@]}"; do
    [[ -f $work/root/usr/$file ]] || fail "$(basename "$deb"): /usr/$file is missing"
done
unexpected=$(cd "$work/root" && find . -type f | sed 's|^\./||' | grep -v -x -F -f <(printf 'usr/%s\n' "${expected[@]}") || true)
[[ -z $unexpected ]] || fail "$(basename "$deb") holds files no one asked for: $unexpected"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libqt6widgets6 libqt6core6 libssl3 qt6-qpa-plugins libc6; do
    [[ $depends == *"$needed"* ]] || fail "$(basename "$deb") does not depend on $needed (Depends: $depends)"
done
[[ $(dpkg-deb -f "$deb" Architecture) == "$(dpkg --print-architecture)" ]] || fail "wrong architecture"
# The developers' package: the CMake package and the FTP client's umbrella header under /usr.
dev=$(find "$work/packages" -maxdepth 1 -name 'libenvoi-ftp-dev_*_*.deb' | head -1)
if [[ -z $dev ]]; then
    fail "cpack made no libenvoi-ftp-dev package"
else
    dev_files=$(dpkg-deb -c "$dev")
    for file in cmake/EnvoiFtp/EnvoiFtpConfig.cmake libenvoi-ftp-nmftp.a include/envoi-ftp/net/ftp/NMFtp.h; do
        [[ $dev_files == *"/usr/"*"$file"* ]] || fail "$(basename "$dev") holds no $file"
    done
fi
if file "$work/root/usr/bin/envoi-ftp" | grep -q 'not stripped'; then
    fail "the packaged program keeps its debugging sections"
fi

# 3. The validators of the launcher entry and of the metadata.
desktop-file-validate "$work/root/usr/share/applications/$id.desktop" || fail "desktop-file-validate refused $id.desktop"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/$id.metainfo.xml" >"$work/appstream.log" 2>&1 ||
    { cat "$work/appstream.log" >&2; fail "appstreamcli validate refused $id.metainfo.xml"; }

# 4. The packaged program starts and ends on SIGTERM as on a logout: exit status 0, nothing on stderr.
env -u XDG_RUNTIME_DIR QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$work/config" \
    "$work/root/usr/bin/envoi-ftp" 2>"$work/stderr" &
pid=$!
sleep 1
kill -TERM "$pid" 2>/dev/null || true
status=0
timeout 10 tail --pid="$pid" -f /dev/null || { kill -KILL "$pid" 2>/dev/null; fail "the program did not end within 10 s of SIGTERM"; }
wait "$pid" || status=$?
((status == 0)) || fail "the packaged program ended with status $status"
[[ ! -s $work/stderr ]] || fail "the packaged program wrote on standard error: $(cat "$work/stderr")"

if ((failures > 0)); then
    echo "check-package: $failures failure(s)" >&2
    exit 1
fi
echo "check-package: $(basename "$deb") and the install hold the program, its launcher entry, ${#expected[@]} files in all, valid; the program starts and ends cleanly" >&2
