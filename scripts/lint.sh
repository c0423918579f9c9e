#!/usr/bin/env bash
# Runs the linter (clang-tidy 19, settings in .clang-tidy) over the C and C++
# files given, or, without arguments, over those a change touches: the
# tracked sources that differ from NORVALIS_LINT_BASE (HEAD~1 unless set),
# leaving out those whose change is only formatting. A header is linted
# through the translation units named after it (foo.cpp, foo_test.cpp), and
# only the headers given or changed report their own findings. Fails on any
# finding.
#
# clang-tidy needs every translation unit as the compiler sees it, without
# the unity batches and precompiled headers of the usual trees: a tree of its
# own (NORVALIS_LINT_TREE, build/lint unless set) is configured for its
# compile database and never built. A file costs about 20 s,
# so the whole tree (some 1,200 translation units) is too slow for CI; any
# part of it can be given on the command line.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

tidy=${CLANG_TIDY:-clang-tidy-19}
formatter=${CLANG_FORMAT:-clang-format}
tree=${NORVALIS_LINT_TREE:-build/lint}
base=${NORVALIS_LINT_BASE:-HEAD~1}

is_source() {
  case $1 in
    external/* | build/*) return 1 ;;
    *.c | *.h | *.cpp | *.hpp) return 0 ;;
    *) return 1 ;;
  esac
}

# The files that a change from $base touches beyond their formatting.
changed_files() {
  local file
  git diff --name-only --diff-filter=ACMR "$base" -- '*.c' '*.h' '*.cpp' '*.hpp' | while IFS= read -r file; do
    is_source "$file" || continue
    if git cat-file -e "$base:$file" 2>/dev/null &&
      cmp -s <(git show "$base:$file" | "$formatter" --style=file --assume-filename="$file") \
        <("$formatter" --style=file "$file"); then
      continue
    fi
    echo "$file"
  done
}

files=()
if [ $# -gt 0 ]; then
  files=("$@")
else
  if ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
    echo "lint: no base $base to compare with: nothing to lint"
    exit 0
  fi
  mapfile -t files < <(changed_files)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "lint: no C or C++ change to lint"
  exit 0
fi

# Configured each time (a few seconds), so that the database lists the
# files the tree has now.
mkdir -p "$(dirname "$tree")"
cmake --preset gui -B "$tree" -DNORVALIS_UNITY=OFF -DNORVALIS_UNITY_LIBRARIES=OFF -DNORVALIS_PCH=OFF \
  -DNORVALIS_TEST_PCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$tree.configure.log" 2>&1 ||
  { cat "$tree.configure.log"; exit 1; }

# The translation units to run and the headers whose findings count.
mapfile -t known < <(python3 -c '
import json, sys
for entry in json.load(open(sys.argv[1])):
    print(entry["file"])' "$tree/compile_commands.json" | sort -u)
declare -A in_database
for unit in "${known[@]}"; do in_database[$unit]=1; done
units=()
headers=()
for file in "${files[@]}"; do
  file=${file#./}
  case $file in
    *.h | *.hpp)
      headers+=("$root/$file")
      stem=$(basename "${file%.*}")
      found=false
      for unit in "${known[@]}"; do
        case $(basename "$unit") in
          "$stem".c | "$stem".cpp | "$stem"_test.cpp) units+=("$unit") found=true ;;
        esac
      done
      $found || echo "lint: $file: no translation unit named after it, not linted"
      ;;
    *)
      if [ -n "${in_database[$root/$file]:-}" ]; then
        units+=("$root/$file")
      else
        echo "lint: $file: not in the compile database, not linted"
      fi
      ;;
  esac
done
[ ${#units[@]} -gt 0 ] || exit 0
mapfile -t units < <(printf '%s\n' "${units[@]}" | sort -u)

# Only the headers named count; a regex that matches nothing otherwise.
filter='^$'
if [ ${#headers[@]} -gt 0 ]; then
  filter="^($(printf '%s\n' "${headers[@]}" | sed 's/[][\.*^$+?(){}|]/\\&/g' | paste -sd '|'))\$"
fi

jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
echo "lint: ${#units[@]} translation units"
# The compile database holds GCC's options; clang's driver is told to let
# those it does not know pass.
# Its count of the compiler's own warnings that it hid is left out.
printf '%s\0' "${units[@]}" | xargs -0 -n 1 -P "$jobs" "$tidy" -p "$tree" --quiet --header-filter="$filter" \
  --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-unused-command-line-argument \
  --extra-arg=-Wno-ignored-optimization-argument 2>&1 | { grep -v -E '^[0-9]+ warnings? generated\.$' || true; }
