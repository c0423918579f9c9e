#!/usr/bin/env bash
# Checks the layering of the application modules under <root>/app (default:
# this repository):
#
#   - Headers of Qt, libpulse, sd-bus, xcb and netlink are included only in
#     app/platform/linux, app/platform/qt and app/Velmora_Norvalis/main.
#   - A product module (any module outside app/platform and
#     app/Velmora_Norvalis/main) links, of the core, only norvalis-support,
#     and of the platform only platform-ports and platform-runtime; test-only
#     dependencies (TEST_DEPS) are free.
#   - Only app/Velmora_Norvalis/main (and the Linux and Qt adapters among
#     themselves) links platform-linux-* and platform-qt.
#
# A module is a directory below app/ with a CMakeLists.txt that calls
# norvalis_app_module; its target is its path with "/" written "-". Links are
# read from that call's DEPS and PRIVATE_DEPS and from target_link_libraries
# of non-test targets. Files under tests/data/ are fixtures and not checked.
#
# Prints each violation and exits 1 if there is any.
set -euo pipefail

root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
app="$root/app"
violations=0

violation() {
  printf 'check-layering: %s\n' "$*" >&2
  violations=$((violations + 1))
}

# Directories where platform headers are allowed, relative to app/.
platform_header_home() {
  case $1 in
    platform/linux/* | platform/qt/* | Velmora_Norvalis/main/*) return 0 ;;
  esac
  return 1
}

is_fixture() {
  case $1 in
    */tests/data/* | tests/data/*) return 0 ;;
  esac
  return 1
}

# --- includes ---------------------------------------------------------------
forbidden_include='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](pulse/|Qt[A-Za-z]*/|Q[A-Z][A-Za-z]*[>"]|systemd/|xcb/|linux/netlink\.h|linux/rtnetlink\.h|netlink/|libmnl/)'
if [ -d "$app" ]; then
  # One grep over every source file: file:line:text per hit.
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    text=${rest#*:}
    rel=${file#"$app"/}
    is_fixture "$rel" && continue
    platform_header_home "$rel" && continue
    header=$text
    [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*(.*)$ ]] && header=${BASH_REMATCH[1]}
    violation "app/$rel:$line: includes $header (platform headers belong in platform/linux, platform/qt or Velmora_Norvalis/main)"
  done < <(find "$app" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.hpp' -o -name '*.h' \) -print0 |
    sort -z | xargs -0 -r grep -nHE "$forbidden_include" || true)
fi

# --- links ------------------------------------------------------------------
core_modules=()
if [ -d "$root/core" ]; then
  for dir in "$root"/core/*/; do
    dir=${dir%/}
    [ -f "$dir/CMakeLists.txt" ] && core_modules+=("${dir##*/}")
  done
fi

is_core_module() {
  local name
  for name in "${core_modules[@]}"; do
    [ "$name" = "$1" ] && return 0
  done
  return 1
}

# The link dependencies of a module's product targets, read from the lines
# of its CMakeLists.txt (in the array "lines") into the array "links". Plain
# shell throughout: the check runs for every module of the tree, and a tool
# started per module would cost more than all the reading.
declared_links() {
  local - joined text line call token section target tokens
  local calls='norvalis_app_module\(([^)]*)\)' targets='target_link_libraries\(([^)]*)\)'
  set -f
  links=()
  joined=""
  for line in "${lines[@]}"; do
    joined+="${line%%#*} "
  done
  joined=${joined//$'\t'/ }
  text=$joined
  while [[ $text =~ $calls ]]; do
    call=${BASH_REMATCH[1]}
    text=${text#*"${BASH_REMATCH[0]}"}
    section=""
    for token in $call; do
      token=${token//\"/}
      case $token in
        DEPS | PRIVATE_DEPS) section="link" ;;
        TEST_DEPS | QT | TSAN | TSAN_TESTS | TSAN_TEST_DEPS) section="" ;;
        *) [ "$section" = link ] && links+=("$token") ;;
      esac
    done
  done
  text=$joined
  while [[ $text =~ $targets ]]; do
    call=${BASH_REMATCH[1]}
    text=${text#*"${BASH_REMATCH[0]}"}
    read -r target tokens <<<"$call"
    case $target in *-tests | *-bench | *_tests) continue ;; esac
    for token in $tokens; do
      token=${token//\"/}
      case $token in PUBLIC | PRIVATE | INTERFACE) ;; *) links+=("$token") ;; esac
    done
  done
  return 0
}

modules=0
if [ -d "$app" ]; then
  while IFS= read -r -d '' list; do
    dir=${list%/*}
    rel=${dir#"$app"/}
    [ "$dir" = "$app" ] && continue
    is_fixture "$rel/" && continue
    case /$rel/ in */tests/*) continue ;; esac
    mapfile -t lines <"$list"
    [[ "${lines[*]}" == *norvalis_app_module* ]] || continue
    modules=$((modules + 1))
    case $rel in
      Velmora_Norvalis/main) kind=main ;;
      platform/linux/* | platform/qt) kind=adapter ;;
      platform/*) kind=platform ;;
      *) kind=product ;;
    esac
    declared_links
    for dep in "${links[@]}"; do
      [ -n "$dep" ] || continue
      case $dep in
        platform-linux-* | platform-qt)
          if [ "$kind" = product ] || [ "$kind" = platform ]; then
            violation "app/$rel links $dep (only Velmora_Norvalis/main links the Linux and Qt adapters)"
          fi
          ;;
        platform-fakes | platform-testing)
          if [ "$kind" = product ]; then
            violation "app/$rel links $dep (test support is for TEST_DEPS only)"
          fi
          ;;
        *)
          if [ "$kind" = product ] && is_core_module "$dep" && [ "$dep" != norvalis-support ]; then
            violation "app/$rel links the core module $dep (product modules link only norvalis-support of the core)"
          fi
          ;;
      esac
    done
  done < <(find "$app" -name CMakeLists.txt -print0 | sort -z)
fi

if [ "$violations" -gt 0 ]; then
  printf 'check-layering: %d violation(s) in %d module(s)\n' "$violations" "$modules" >&2
  exit 1
fi
printf 'check-layering: %d module(s), layering respected\n' "$modules"
