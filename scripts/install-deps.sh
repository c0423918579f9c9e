#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the
# package need.
# Does nothing when they are all present already.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  # the faster linker the build picks when present
  mold
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev nlohmann-json3-dev libsqlite3-dev libopus-dev libboost1.81-dev libboost-url1.81-dev
  libicu-dev libsecret-1-dev libpulse-dev libsoxr-dev libsystemd-dev
  # the Qt user interface (NORVALIS_WITH_QT) and the font its text is measured in
  qt6-base-dev libxcb1-dev fonts-dejavu-core
  # test peers and fixtures
  sqlcipher gnome-keyring dbus dbus-bin espeak-ng sox
  pulseaudio pulseaudio-utils python3-dbusmock xvfb
  # a window manager some end-to-end cases run on the Xvfb peer, and
  # pipewire-pulse as the meeting prompt's second sound server
  openbox pipewire pipewire-pulse wireplumber
  iproute2
  # the installation's checks (scripts/check-install.sh) and the Debian
  # package's dependencies (scripts/package.sh)
  desktop-file-utils appstream dpkg-dev
  # the formatter and the linter (scripts/format.sh, scripts/lint.sh): the
  # distribution's clang-format (14); the linter's 16 cannot parse GCC 12's
  # std::expected, 19 can
  clang-format clang-tidy-19
  # benchmark-only comparison peers (ffmpeg: the recording benchmark's capture
  # of the same sources)
  libspeexdsp-dev libsqlcipher-dev ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
