#!/usr/bin/env bash
# The Debian package, built exactly as the README's "Installing" section
# says: a Release build without tests or benchmarks, prefix /usr, in its own
# folder beside this build (kept, so a second run rebuilds only what
# changed), then cpack -G DEB there. Its control data names the runtime
# dependencies; it holds the client, velmora-cli, velmora-reg, the desktop
# entry (with the .torrent type and the magnet scheme), the hicolor icons and
# the AppStream metainfo. Unpacked into a scratch root (the machine's own
# /usr stays untouched: other builds share it), the packaged client starts
# under Xvfb with a scratch HOME and draws its window, and the packaged
# velmora-cli prints its version. A real `apt install` of the package is
# tests/e2e/package_apt_check.sh, run by hand.
# Screenshot: package_installed.png in this build folder.
# Exit code 77: skipped (no desktop client, cpack, dpkg-deb or Xvfb).
set -euo pipefail
source "$(dirname "$0")/lib/desktop.sh"

build=${VELMORA_BUILD_DIR:?}
source_dir=${VELMORA_SOURCE_DIR:?}
[ -x "$build/bin/VelmoraBitTorrent" ] || { echo "skip: desktop client not built"; exit 77; }
for tool in cmake ninja cpack dpkg-deb dpkg-shlibdeps Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "skip: $tool missing"; exit 77; }
done

scratch=$(mktemp -d /tmp/velmora-package.XXXXXX)
trap desktop_cleanup EXIT

pkg=${VELMORA_PACKAGE_BUILD_DIR:-$build/pkg}
echo "package build: $pkg"
cmake -S "$source_dir" -B "$pkg" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF \
    >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; exit 1; }
# The README's build, at most VELMORA_JOBS (4) compilers at once on a
# machine shared with other builds.
cmake --build "$pkg" -j"${VELMORA_JOBS:-4}" >"$scratch/build.log" 2>&1 || { tail -60 "$scratch/build.log"; exit 1; }
# Warnings do not stop this build (users' compilers differ); they are shown.
if grep -q 'warning:' "$scratch/build.log"; then
  echo "compiler warnings in the package build:"
  grep -A3 'warning:' "$scratch/build.log" | head -40
fi
rm -f "$pkg"/*.deb
(cd "$pkg" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }
deb=$pkg/velmora-bittorrent_1.1.0_amd64.deb
[ -f "$deb" ] || { ls "$pkg"; echo "no package written where the README says"; exit 1; }
echo "package: $deb"

fail() { echo "FAIL: $*"; exit 1; }

[ "$(dpkg-deb -f "$deb" Package)" = velmora-bittorrent ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 1.1.0 ] || fail "version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for need in libcurl libglfw3 libc6 fonts-noto-cjk xdg-utils; do
  [[ "$depends" == *"$need"* ]] || fail "Depends lacks $need"
done

prefix=/usr
contents=$(dpkg-deb -c "$deb")
for path in bin/VelmoraBitTorrent bin/velmora-cli bin/velmora-reg \
            share/applications/velmora-bittorrent.desktop \
            share/metainfo/io.velmora.BitTorrent.metainfo.xml \
            share/icons/hicolor/16x16/apps/velmora-bittorrent.png \
            share/icons/hicolor/48x48/apps/velmora-bittorrent.png \
            share/icons/hicolor/256x256/apps/velmora-bittorrent.png; do
  grep -q " \.$prefix/$path\$" <<<"$contents" || fail "package lacks $prefix/$path"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root"
entry=$root$prefix/share/applications/velmora-bittorrent.desktop
grep -qx 'MimeType=application/x-bittorrent;x-scheme-handler/magnet;' "$entry" || fail "desktop entry MIME types"
grep -qx 'Exec=VelmoraBitTorrent %U' "$entry" || fail "desktop entry Exec"
grep -qx 'Icon=velmora-bittorrent' "$entry" || fail "desktop entry icon"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$root$prefix/share/metainfo/io.velmora.BitTorrent.metainfo.xml" || true
fi
file "$root$prefix/share/icons/hicolor/48x48/apps/velmora-bittorrent.png" | grep -q "48 x 48" ||
  fail "48 px icon is not 48 x 48"

[ "$("$root$prefix/bin/velmora-cli" --version)" = "velmora-cli 1.1.0" ] || fail "velmora-cli --version"

# The packaged client, found on PATH as the desktop entry's Exec names it.
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data
export XDG_DOWNLOAD_DIR=$scratch/downloads XDG_DATA_DIRS=$root$prefix/share:/usr/share
mkdir -p "$HOME"
desktop_start_xvfb
PATH=$root$prefix/bin:$PATH VelmoraBitTorrent >"$scratch/client.log" 2>&1 &
client_pid=$!
desktop_find_window "$client_pid" || { cat "$scratch/client.log"; exit 1; }
desktop_wait_drawn 1 || { cat "$scratch/client.log"; exit 1; }
import -window root "$build/package_installed.png"
echo "screenshot: $build/package_installed.png"
[ -f "$XDG_CONFIG_HOME/VelmoraBitTorrentClient/client_state.json" ] || fail "no state file"
kill "$client_pid"
wait "$client_pid" 2>/dev/null || true
client_pid=
echo "PASS"
