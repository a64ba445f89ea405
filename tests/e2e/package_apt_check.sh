#!/usr/bin/env bash
# Run by hand (not by ctest), as root, on a machine whose /usr may change:
# installs the package with apt (which fetches missing dependencies), checks
# the installed files, starts the installed client from /usr/bin under Xvfb
# with a scratch HOME and waits for its first drawn frame, then removes the
# package with apt and checks that its files are gone.
#
#   tests/e2e/package_apt_check.sh build/pkg/velmora-bittorrent_1.1.0_amd64.deb
#
# The package comes from the README's "Installing" steps (or from
# package_install_test.sh, which makes it in <build>/pkg). Screenshot:
# package_apt.png beside the package.
set -euo pipefail
deb=$(realpath "${1:?usage: $0 PACKAGE.deb}")
source "$(dirname "$0")/lib/desktop.sh"
[ "$(id -u)" = 0 ] || { echo "needs root (apt)"; exit 2; }
for tool in apt-get Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/setup test)"; exit 2; }
done
if dpkg -s velmora-bittorrent >/dev/null 2>&1; then
  echo "velmora-bittorrent is installed already; this check installs and removes it itself"
  exit 2
fi

scratch=$(mktemp -d /tmp/velmora-apt.XXXXXX)
installed=
cleanup() {
  desktop_cleanup
  if [ -n "$installed" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y velmora-bittorrent >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "apt install"; }
installed=1
for path in /usr/bin/VelmoraBitTorrent /usr/bin/velmora-cli /usr/bin/velmora-reg \
            /usr/share/applications/velmora-bittorrent.desktop \
            /usr/share/icons/hicolor/256x256/apps/velmora-bittorrent.png; do
  [ -e "$path" ] || fail "$path not installed"
done
[ "$(velmora-cli --version)" = "velmora-cli 1.1.0" ] || fail "velmora-cli --version"

export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data
export XDG_DOWNLOAD_DIR=$scratch/downloads VELMORA_DHT_BOOTSTRAP="" VELMORA_PORT_MAPPING=off
mkdir -p "$HOME"
desktop_start_xvfb
/usr/bin/VelmoraBitTorrent >"$scratch/client.log" 2>&1 &
client_pid=$!
desktop_find_window "$client_pid" || { cat "$scratch/client.log"; fail "no window"; }
desktop_wait_drawn 1 || { cat "$scratch/client.log"; fail "no frame drawn"; }
shot=$(dirname "$deb")/package_apt.png
import -window "$window" "$shot"
echo "screenshot: $shot"
[ -f "$XDG_CONFIG_HOME/VelmoraBitTorrentClient/client_state.json" ] || fail "no state file"
kill "$client_pid"
wait "$client_pid" 2>/dev/null || true
client_pid=

DEBIAN_FRONTEND=noninteractive apt-get remove -y velmora-bittorrent >"$scratch/remove.log" 2>&1 ||
  { cat "$scratch/remove.log"; fail "apt remove"; }
installed=
for path in /usr/bin/VelmoraBitTorrent /usr/bin/velmora-cli /usr/bin/velmora-reg \
            /usr/share/applications/velmora-bittorrent.desktop; do
  [ ! -e "$path" ] || fail "$path left after apt remove"
done
echo "PASS: installed with apt, started from /usr/bin, removed with apt"
