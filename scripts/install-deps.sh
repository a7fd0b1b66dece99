#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Safe to run again: it only calls apt-get when something is missing.
#   --bench   also what the benchmarks compare against (mpv; python3 and jq, which read the book
#             catalogue's benchmark file beside the program); the build and the tests never need it
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git clang lld
  qt6-base-dev qt6-base-dev-tools qt6-httpserver-dev qt6-websockets-dev qt6-svg-dev
  qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools libqt6opengl6-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  portaudio19-dev libasound2-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev zlib1g-dev
  libtag1-dev libicu-dev libzip-dev libxml2-dev libx11-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3-numpy libxml2-utils cuetools
  ffmpeg pulseaudio pulseaudio-utils alsa-utils libasound2-plugins
  xvfb xauth chromium
  openbox trayer x11-utils fonts-dejavu-core xdotool x11-xserver-utils
  bindfs
)
# libssl-dev: the test HTTP server's TLS mode makes its certificates and serves https with OpenSSL.
# openbox, trayer and x11-utils (xwininfo): the desktop window's tests under Xvfb run a window
# manager and a tray host where a case needs them, and look up the program's window. DejaVu Sans
# is the font the window's own font names are mapped to. xdotool moves the private server's real
# pointer from another process, for a drag the test process itself receives. x11-xserver-utils
# (xrandr) splits the private server's screen into two monitors for the mini player's placement.
# bindfs: a FUSE file system that keeps no file modes (--chmod-deny), on which the state file's
# saves are tested; the test skips where FUSE cannot be mounted.
# The browser tests run on node with npm; Debian's are taken only where no node is installed.
if ! command -v node >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: node is installed without npm; the browser tests need npm" >&2
fi
if [ "${1:-}" = "--bench" ]; then
  PACKAGES+=(mpv python3 jq)
elif [ -n "${1:-}" ]; then
  echo "usage: $0 [--bench]" >&2
  exit 2
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
