#!/usr/bin/env bash
# Formats the tracked C and C++ sources with the project's settings
# (.clang-format) in place. With --check nothing is written: it fails, naming
# each file and line, when the formatter would change a file. Files given
# after the options are formatted instead of the whole tree.
#
# The result depends only on the files' contents and the settings, so a
# second run changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=${CLANG_FORMAT:-clang-format}
check=false
if [ "${1:-}" = "--check" ]; then
  check=true
  shift
fi

# The vendored library's single source follows its own style.
sources() {
  if [ $# -gt 0 ]; then
    printf '%s\0' "$@"
  else
    git ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp' ':!:external/**'
  fi
}

jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
if $check; then
  sources "$@" | xargs -0 -r -n 50 -P "$jobs" "$formatter" --style=file --dry-run --Werror
else
  sources "$@" | xargs -0 -r -n 50 -P "$jobs" "$formatter" --style=file -i
fi
