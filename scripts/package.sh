#!/usr/bin/env bash
# Builds the Debian package of the application from the Release tree:
#
#   scripts/package.sh
#
# 1. Installs the build dependencies that are missing (scripts/install-deps.sh,
#    as scripts/run.sh does), configures the Release tree as scripts/run.sh
#    does (build/release: the Qt interface, no tests) and builds what the
#    installation holds: the application, ostrel and the overlay's sounds
#    (CMAKE_BUILD_PARALLEL_LEVEL limits the build's jobs).
# 2. Installs the tree, stripped, with the prefix /usr into a staging folder
#    (build/package/debian/velmora-norvalis) and checks it there (scripts/check-install.sh: its
#    files, nothing of the build machine in them, the desktop entry and the
#    metainfo, and the program started from the staged copy, which is a
#    prefix moved elsewhere).
# 3. Writes the package's control file: the version is the project's
#    (NORVALIS_APP_VERSION, a pre-release's "-" written "~" so that it sorts
#    before the release), the run-time dependencies are what dpkg-shlibdeps
#    finds the two executables need, and nothing names the build machine (no
#    user, host or path; files owned by root; times no later than the last
#    commit's).
# 4. Builds build/package/velmora-norvalis_<version>_<architecture>.deb and
#    prints its name, size and dependency line.
#
# It installs with `apt-get install ./build/package/<file>.deb` and is removed
# with `apt-get remove velmora-norvalis`.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

if ! scripts/install-deps.sh; then
  echo "package: the build dependencies could not be installed; scripts/install-deps.sh needs root or sudo" >&2
  exit 1
fi

tree=build/release
cmake --preset release -DNORVALIS_WITH_QT=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build --preset release --target velmora-norvalis ostrel overlay-sounds

# The staging folder is where dpkg-shlibdeps expects a package's files,
# debian/<package> beside the source package's control file, which it reads
# for nothing but its presence here: a minimal one.
name=velmora-norvalis
out=build/package
root="$out/debian/$name"
rm -rf "$out"
mkdir -p "$root"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$out/debian/control"
DESTDIR="$PWD/$root" cmake --install "$tree" --prefix /usr --strip >/dev/null
scripts/check-install.sh "$root/usr"

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$tree/CMakeCache.txt"; }
version=$(cache_value NORVALIS_APP_VERSION | tr '-' '~')
dpkg --validate-version "$version"
architecture=$(dpkg --print-architecture)
# It finds a package's root by its DEBIAN folder.
mkdir -p "$root/DEBIAN"
depends=$(cd "$out" && dpkg-shlibdeps -O \
  -e"debian/$name/usr/bin/velmora-norvalis" -e"debian/$name/usr/lib/velmora-norvalis/native/ostrel" |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

installed_size=$(du -s -k --apparent-size "$root/usr" | cut -f1)
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
cat >"$root/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: $architecture
Maintainer: Velmora Norvalis developers <velmora-norvalis@tavlin.invalid>
Installed-Size: $installed_size
Depends: $depends
Section: sound
Priority: optional
Description: meeting recorder for the desktop
 Velmora Norvalis notices when a meeting is under way, offers to record it
 and records the microphone and the system's audio as two lanes. The audio
 is encrypted and kept in a crash-safe journal on this computer while it
 streams to the hosted service, which turns the recording into meeting
 notes. Companion programs control it over an owner-only local socket.
EOF

# Every time in the archive is clamped to the last commit's.
if SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null); then
  export SOURCE_DATE_EPOCH
else
  unset SOURCE_DATE_EPOCH
fi
deb="$out/${name}_${version}_${architecture}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "package: $deb, $(stat -c %s "$deb") bytes"
echo "package: Depends: $(dpkg-deb -f "$deb" Depends)"
