#!/usr/bin/env bash
# Checks an installation of the program:
#
#   scripts/check-install.sh PREFIX
#   scripts/check-install.sh --package NAME PREFIX
#
# PREFIX is what `cmake --install` was given (or the folder a copy of it was
# moved to, or /usr for the Debian package); with --package NAME, the files
# are those the installed package NAME owns (`dpkg -L`), else all the files
# below PREFIX.
#
# 1. The files are exactly the installation's: the program, ostrel, the
#    resource bundle and the sounds, the desktop entry, the icon and the
#    metainfo; nothing of the tests or the benchmarks.
# 2. No file names this source tree or a build tree in it, and neither
#    executable has a run path (RPATH, RUNPATH): nothing of the machine it was
#    built on.
# 3. The desktop entry is valid (desktop-file-validate) and the metainfo too
#    (appstreamcli validate --no-net).
# 4. The desktop entry's Exec line, started as a launcher does with PREFIX/bin
#    first on PATH, headless and on a data home of its own, runs the installed
#    program for five seconds; started again meanwhile, the second copy quits
#    with status 0 and leaves the first running; SIGTERM ends the first with
#    status 0 (scripts/run-check.sh). The environment is passed on (CI's
#    ASAN_OPTIONS for its sanitizer build, a PULSE_SERVER).
set -euo pipefail
source_root=$(cd "$(dirname "$0")/.." && pwd -P)
source "$source_root/scripts/run-check.sh"

package=
if [ "${1:-}" = "--package" ]; then
  package=$2
  shift 2
fi
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: scripts/check-install.sh [--package NAME] PREFIX" >&2
  exit 2
fi
prefix=$(cd "$1" && pwd -P)
id=com.tavlin.velmora-norvalis
bundle=share/velmora-norvalis/NorvalisPackage_NorvalisSupport.bundle
expected=(
  bin/velmora-norvalis
  lib/velmora-norvalis/native/ostrel
  "$bundle/TolvaneError.wav"
  "$bundle/TolvaneStart.wav"
  "$bundle/TolvaneStop.wav"
  "$bundle/en.lproj/Norvalis.strings"
  "share/applications/$id.desktop"
  "share/icons/hicolor/scalable/apps/$id.svg"
  "share/metainfo/$id.metainfo.xml"
)
failed=0
fail() {
  echo "check-install: $*" >&2
  failed=1
}

# 1. The files.
if [ -n "$package" ]; then
  found=$(dpkg-query -L "$package" | while read -r path; do
    [ -d "$path" ] && [ ! -L "$path" ] && continue
    echo "${path#"$prefix"/}"
  done | sort)
else
  found=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)
fi
wanted=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$found" != "$wanted" ]; then
  fail "the installed files differ from the installation's (< installed, > expected):"
  diff <(echo "$found") <(echo "$wanted") >&2 || true
fi

# 2. Nothing of the build machine.
tree_paths=("$source_root")
logical_root=$(cd "$(dirname "$0")/.." && pwd -L)
[ "$logical_root" = "$source_root" ] || tree_paths+=("$logical_root")
for file in "${expected[@]}"; do
  [ -f "$prefix/$file" ] || continue
  for path in "${tree_paths[@]}"; do
    if grep -q -a -F -- "$path" "$prefix/$file"; then
      fail "$file names the build machine's $path"
    fi
  done
done
for program in bin/velmora-norvalis lib/velmora-norvalis/native/ostrel; do
  if [ -f "$prefix/$program" ] && readelf -d "$prefix/$program" | grep -q -E '\((RPATH|RUNPATH)\)'; then
    fail "$program has a run path: $(readelf -d "$prefix/$program" | grep -E '\((RPATH|RUNPATH)\)')"
  fi
done

# 3. The desktop entry and the metainfo.
entry="$prefix/share/applications/$id.desktop"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
desktop-file-validate "$entry" || fail "desktop-file-validate rejects $entry"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects $metainfo"
[ "$failed" -eq 0 ] || exit 1

# 4. The program as its launcher starts it. The Exec line is a command and
# its arguments; a launcher replaces the field codes (%f, %U, ...) by what it
# opens, which is nothing here.
exec_line=$(sed -n 's/^Exec=//p' "$entry" | head -1)
read -r -a command <<<"$exec_line"
for i in "${!command[@]}"; do
  [[ "${command[$i]}" == %? ]] && unset 'command[i]'
done
command=("${command[@]}")
[ "${#command[@]}" -gt 0 ] || { echo "check-install: $entry has no Exec line" >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for dir in data config cache run; do
  mkdir -m 700 "$home/$dir"
done
echo "check-install: starting \`$exec_line\` from $prefix/bin for five seconds"
if ! run_check --second "$home/program.log" "$prefix/bin/velmora-norvalis" \
    env -u DISPLAY -u WAYLAND_DISPLAY PATH="$prefix/bin:$PATH" HOME="$home" \
        XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
        XDG_RUNTIME_DIR="$home/run" "${command[@]}"; then
  echo "--- the program's log"
  cat "$home/data/velmora-norvalis/Logs/velmora-norvalis.log" 2>/dev/null || true
  exit 1
fi
echo "check-install: $prefix is a working installation"
