#!/usr/bin/env bash
# Checks the layering of the tree at <root> (default: this repository): the
# application modules under app/, the core modules under core/ and the
# helper programs under helper/.
#
# One rule names every module, and the names come first:
#
#   - An application module (a directory below app/ with a CMakeLists.txt
#     that calls norvalis_app_module) sits at app/<band>/<name>: <name> is
#     kebab-case without the product's name (no "norvalis", no "velmora"),
#     <band> the band <root>/scripts/layering.txt puts its layer in, or a
#     band the file declares beside the layers. Its library is app-<name>,
#     made by norvalis_app_module from the path; its CMakeLists.txt gives the
#     call no name and makes no library of its src/ under another. Its
#     public headers are in include/norvalis/app/<folder>/ and all its code,
#     its tests and test support too, opens below norvalis only the
#     namespace norvalis::app::<folder> and namespaces nested in it, <folder>
#     being <name> with "-" written "_" (anonymous namespaces and those
#     outside norvalis are free).
#   - A core module (a directory below core/ with a CMakeLists.txt) sits at
#     core/<x>, <x> kebab-case without the product's name; its norvalis_module
#     makes core-<x>; its public headers are in include/norvalis/<folder>/ and
#     its product code opens below norvalis only norvalis::<folder> and
#     namespaces nested in it, <folder> being <x> with "-" written "_".
#   - A helper (helper/<name>, ostrel) makes the program <name>, and its
#     product code opens only the namespace <name> and namespaces nested in
#     it.
#
# A module whose folder or library breaks the rule is reported on one line,
# and the check stops there: every other rule reads the modules by the names
# the rule gives them. A block that puts nothing in the namespace it opens,
# one of forward declarations ("class X;") or of specializations of the JSON
# coding's EnumWords (which stand where their primary template does), opens
# none for these rules.
#
# Every include is first resolved to the file it names: a quoted one from
# the including file's folder, then any include by the include directories
# its module adds (target_include_directories), and failing both by the
# public headers of the application and core modules. The module whose
# directory holds that file is the one the include uses.
#
# The core and the helpers:
#
#   - Core code includes nothing of the application or of a helper.
#   - A helper shares no code: its product code includes only its own files,
#     the C++ library and libpulse, so no file of the tree outside its folder
#     and no header of the core or the application (what it takes from the
#     system is its build's to limit). Its tests and benchmarks, which use
#     the shared test support, are not held to this. The application
#     includes nothing of a helper.
#   - No module reaches into another module's src/ folder, by a relative
#     include (one resolved from the including file's folder) or by an
#     include directory of its targets (target_include_directories).
#   - A core module's product code (anything outside tests/, testing/, bench/
#     and helpers/) includes headers only of the core modules it links: its
#     DEPS, PRIVATE_DEPS and the links of its library. What a module it
#     links passes on is not enough: a module that uses another's types
#     links it itself. A core module's headers are those in its include/
#     folder.
#   - No cycle among the core modules, over both the links and the includes
#     of their product code.
#
# The application:
#
#   - Headers of Qt, libpulse, sd-bus, xcb and netlink are included only by
#     the modules of the bands beside the layers (the adapters, the test
#     support) and by the program's main module, app/program/main.
#   - A product module (one of a band of layers, app/program/main apart)
#     links, of the core, only core-support, and nothing of the bands beside
#     the layers; test-only dependencies (TEST_DEPS) are free. Only
#     app/program/main and the adapters among themselves link a module of
#     the band adapters.
#   - Every header a module includes from another module is covered by what
#     it declares: its product code (src/, include/, anything outside tests/,
#     testing/, bench/ and helpers/) by DEPS, PRIVATE_DEPS and the links of its
#     library; its tests and its test support (testing/, what other modules'
#     tests may share) by those and TEST_DEPS, TSAN_TEST_DEPS and the links
#     of its test targets. A header belongs to the module whose include/
#     folder holds it.
#   - The other way round, every application module that a module's product
#     declares, by DEPS, PRIVATE_DEPS or the links of its own targets, has a
#     header included by its product code: a module does not link what it
#     never includes, and one that uses another module's types through a
#     third module's header includes that module's header itself. Likewise
#     every application module that only its tests declare (TEST_DEPS,
#     TSAN_TEST_DEPS, the links of its test targets) has a header included
#     by its tests or test support. Core modules and external packages are
#     not held to this.
#   - The modules keep the order of scripts/layering.txt: a module's product
#     code uses (links or includes) only modules of its own layer or of the
#     layers below that its layer names. A module of a band beside the
#     layers uses, of the layers, only those its band names. The file's
#     "allow" entries are the arrows that break the order for now; one the
#     tree no longer needs is itself a violation.
#   - No cycle among the modules, over both the links and the includes of
#     their product code.
#   - No module reaches into another module's tests/ folder, by an include
#     directory or a relative include (except the file's "allow-tests").
#
# Links are read from the module call's DEPS, PRIVATE_DEPS, TEST_DEPS and
# TSAN_TEST_DEPS, from target_link_libraries (of the module's own targets:
# product; of any other target it makes: tests) and from _norvalis_app_tests.
# Files under tests/data/ are fixtures and not checked.
#
# Prints each violation on one line and exits 1 if there is any: an include
# or a declaration that breaks a rule is reported on one line of its own (an
# include that breaks the order of the layers by the order's line, which
# names it), and the cycles come last, one line for each group of modules
# that reach each other. A group that holds together only through an include
# or a link already reported is summarised in one line, through the first
# such arrow.
set -euo pipefail

root=$(cd "${1:-"$(dirname "$0")/.."}" && pwd)
app="$root/app"
order_file="$root/scripts/layering.txt"
violations=0

violation() {
  printf 'check-layering: %s\n' "$*" >&2
  violations=$((violations + 1))
}

is_fixture() {
  case $1 in
    */tests/data/* | tests/data/*) return 0 ;;
  esac
  return 1
}

sources_of_app() {
  find "$app" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z
}

# Whether $1 is a name the rule gives a module: kebab-case, without the
# product's name.
module_name() {
  [[ $1 =~ ^[a-z0-9]+(-[a-z0-9]+)*$ ]] && [[ $1 != *norvalis* && $1 != *velmora* ]]
}

# --- the declared order -------------------------------------------------------
# Read first: the bands it declares are where the modules sit.
declare -A band_kind=()     # band -> layers | beside
declare -A band_of_layer=() # layer -> its band
declare -A band_reach=()    # band beside the layers -> " layer ... " it may use
declare -A reach_of=()      # layer -> " layer ... " it may use, itself included
declare -A layer_of_name=() # module name -> its layer
declare -A member_at=()     # module name -> the line of the layer that names it
declare -A allowed=()       # "kind a b" (targets) -> line number of its allow entry
declare -A allow_text=()    # the same -> the entry as written
declare -A allow_used=()
if [ ! -f "$order_file" ]; then
  violation "scripts/layering.txt is missing: it declares the bands and the order of the application modules"
else
  number=0
  band=""
  band_rule='^band[[:space:]]+([A-Za-z0-9_-]+)([[:space:]]+uses[[:space:]]+(.*))?$'
  layer_rule='^layer[[:space:]]+([A-Za-z0-9_-]+)([[:space:]]+uses[[:space:]]+([^:]*))?:(.*)$'
  allow_rule='^(allow|allow-tests)[[:space:]]+([^[:space:]]+)[[:space:]]*->[[:space:]]*([^[:space:]]+)[[:space:]]*$'
  while IFS= read -r text || [ -n "$text" ]; do
    number=$((number + 1))
    text=${text%$'\r'}
    [[ $text =~ ^[[:space:]]*(#|$) ]] && continue
    at="scripts/layering.txt:$number"
    # What follows " -- " is the entry's reason.
    reason=""
    [[ $text != *" -- "* ]] || reason=${text#*" -- "}
    text=${text%%" -- "*}
    text=${text%"${text##*[![:space:]]}"}
    if [[ $text =~ $band_rule ]]; then
      name=${BASH_REMATCH[1]}
      uses=${BASH_REMATCH[3]}
      [ -n "${reason// /}" ] || violation "$at: the band $name gives no reason (-- why)"
      if [ -n "${band_kind[$name]:-}" ]; then
        violation "$at: the band $name is declared twice"
        continue
      fi
      if [ -z "${BASH_REMATCH[2]}" ]; then
        band_kind[$name]=layers
        band=$name
        continue
      fi
      band_kind[$name]=beside
      band=""
      reach=" "
      for below in $uses; do
        if [ -z "${reach_of[$below]:-}" ]; then
          violation "$at: the band $name uses $below, which is no layer declared above it"
          continue
        fi
        for each in ${reach_of[$below]}; do
          [[ $reach == *" $each "* ]] || reach+="$each "
        done
      done
      band_reach[$name]=$reach
    elif [[ $text =~ $layer_rule ]]; then
      layer=${BASH_REMATCH[1]}
      uses=${BASH_REMATCH[3]}
      members=${BASH_REMATCH[4]}
      [ -n "${reason// /}" ] || violation "$at: the layer $layer gives no reason (-- why)"
      if [ -n "${reach_of[$layer]:-}" ]; then
        violation "$at: the layer $layer is declared twice"
        continue
      fi
      [ -n "$band" ] || violation "$at: the layer $layer is in no band: a band of layers (band <name> -- why) opens above it"
      band_of_layer[$layer]=$band
      reach=" $layer "
      for below in $uses; do
        if [ -z "${reach_of[$below]:-}" ]; then
          violation "$at: the layer $layer uses $below, which is not declared above it"
          continue
        fi
        for each in ${reach_of[$below]}; do
          [[ $reach == *" $each "* ]] || reach+="$each "
        done
      done
      reach_of[$layer]=$reach
      for member in $members; do
        if [ -n "${layer_of_name[$member]:-}" ]; then
          violation "$at: $member is in the layers ${layer_of_name[$member]} and $layer"
          continue
        fi
        layer_of_name[$member]=$layer
        member_at[$member]=$at
      done
    elif [[ $text =~ $allow_rule ]]; then
      entry="${BASH_REMATCH[1]} ${BASH_REMATCH[2]} -> ${BASH_REMATCH[3]}"
      [ -n "${reason// /}" ] || violation "$at: $entry gives no reason (-- why)"
      key="${BASH_REMATCH[1]} app-${BASH_REMATCH[2]} app-${BASH_REMATCH[3]}"
      allowed[$key]=$number
      allow_text[$key]=$entry
    else
      violation "$at: neither a band, a layer nor an allow entry: $text"
    fi
  done <"$order_file"
fi

# --- modules and what they declare -------------------------------------------
declare -A module_of_dir=()   # app-relative directory -> module (its target)
declare -A dir_of_module=()   # module -> app-relative directory
declare -A kind_of=()         # module -> product | main | beside (a band beside the layers)
declare -A band_of_module=()  # module -> the band its folder is in
declare -A product_deps=()    # module -> " dep dep ... "
declare -A test_deps=()
declare -A link_lines=()      # module -> the product links, one per line
declare -A include_dirs=()    # module -> include directories of its targets, one per line
declare -A include_dir_lines=()  # module -> "<line of its CMakeLists.txt><tab><directory>" per line
module_names=()

# "a/./b/../c" -> "a/c"
normalize() {
  local -a parts=() out=()
  local part
  IFS=/ read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    case $part in
      '' | .) ;;
      ..) [ ${#out[@]} -gt 0 ] && unset 'out[-1]' ;;
      *) out+=("$part") ;;
    esac
  done
  local IFS=/
  normalized="/${out[*]}"
}

# What the CMakeLists.txt of module $1 in directory $2 declares, read from
# its lines (in the array "lines"): an application module's call of
# norvalis_app_module or a core module's of norvalis_module. Plain shell
# throughout: the check runs for every module of the tree, and a tool
# started per module would cost more than all the reading.
read_declarations() {
  local - name=$1 dir=$2 joined text line call token section target tokens side
  local calls='norvalis_(app_)?module\(([^)]*)\)' links='target_link_libraries\(([^)]*)\)'
  local extra_tests='_norvalis_app_tests\(([^)]*)\)' benchmarks='norvalis_benchmark\(([^)]*)\)'
  local prod=" " tests=" " prod_links="" dirs="" dir_lines="" number=0 inside=0 first=0 rest chunk
  set -f
  joined=""
  for line in "${lines[@]}"; do
    joined+="${line%%#*} "
  done
  joined=${joined//$'\t'/ }
  text=$joined
  while [[ $text =~ $calls ]]; do
    call=${BASH_REMATCH[2]}
    text=${text#*"${BASH_REMATCH[0]}"}
    section=""
    for token in $call; do
      token=${token//\"/}
      case $token in
        DEPS | PRIVATE_DEPS) section=product ;;
        TEST_DEPS | TSAN_TEST_DEPS) section=tests ;;
        QT | TSAN | UNITY_LIBRARY | TSAN_TESTS | INTEGRATION_TESTS | UNITY_EXCLUDE | PCH | NO_PCH | TEST_HELPERS | TEST_ENVIRONMENT) section="" ;;
        *)
          case $section in
            product) prod+="$token " prod_links+="$token"$'\n' ;;
            tests) tests+="$token " ;;
          esac
          ;;
      esac
    done
  done
  text=$joined
  while [[ $text =~ $links ]]; do
    call=${BASH_REMATCH[1]}
    text=${text#*"${BASH_REMATCH[0]}"}
    read -r target tokens <<<"$call"
    target=${target//\"/}
    # The module's own targets are product; test executables, helpers and
    # targets named by a variable are its tests' side.
    side=tests
    if [ "$target" = "$name" ]; then
      side=product
    elif [[ $target == "$name"-* ]]; then
      case ${target#"$name"-} in *test* | *bench*) ;; *) side=product ;; esac
    fi
    for token in $tokens; do
      token=${token//\"/}
      case $token in PUBLIC | PRIVATE | INTERFACE) continue ;; esac
      if [ $side = product ]; then
        prod+="$token " prod_links+="$token"$'\n'
      else
        tests+="$token "
      fi
    done
  done
  text=$joined
  while [[ $text =~ $extra_tests ]]; do
    call=${BASH_REMATCH[1]}
    text=${text#*"${BASH_REMATCH[0]}"}
    read -r _ _ _ tokens <<<"$call"
    for token in $tokens; do
      tests+="${token//\"/} "
    done
  done
  text=$joined
  while [[ $text =~ $benchmarks ]]; do
    call=${BASH_REMATCH[1]}
    text=${text#*"${BASH_REMATCH[0]}"}
    section=""
    for token in $call; do
      case $token in
        DEPS) section=tests ;;
        SOURCES) section="" ;;
        *) [ "$section" != tests ] || tests+="${token//\"/} " ;;
      esac
    done
  done
  # The include directories line by line, so that each keeps the line of
  # the CMakeLists.txt that names it; a call may run over several lines. The
  # first word of a call is its target.
  for line in "${lines[@]}"; do
    number=$((number + 1))
    rest=${line%%#*}
    rest=${rest//$'\t'/ }
    while [ -n "$rest" ]; do
      if [ $inside = 0 ]; then
        [[ $rest =~ target_include_directories\( ]] || break
        rest=${rest#*"${BASH_REMATCH[0]}"}
        inside=1 first=1
      fi
      chunk=${rest%%)*}
      for token in $chunk; do
        if [ $first = 1 ]; then
          first=0
          continue
        fi
        token=${token//\"/}
        case $token in PUBLIC | PRIVATE | INTERFACE | SYSTEM | BEFORE | AFTER) continue ;; esac
        token=${token//'${CMAKE_SOURCE_DIR}'/$root}
        token=${token//'${PROJECT_SOURCE_DIR}'/$root}
        token=${token//'${CMAKE_CURRENT_SOURCE_DIR}'/$dir}
        [[ $token == */* ]] || continue
        dirs+="$token"$'\n'
        dir_lines+="$number"$'\t'"$token"$'\n'
      done
      if [[ $rest == *')'* ]]; then
        inside=0
        rest=${rest#*)}
      else
        rest=""
      fi
    done
  done
  product_deps[$name]=$prod
  test_deps[$name]="$prod${tests# }"
  link_lines[$name]=$prod_links
  include_dirs[$name]=$dirs
  include_dir_lines[$name]=$dir_lines
  return 0
}

# The names come first: a module's target, include folder and namespace
# follow from its folder, so the rules after these read the modules by the
# names the build gives them. Each module whose folder, or whose target, is
# not the rule's is reported on one line, and the check stops there.
#
# The name its CMakeLists.txt (lines in "lines") gives module $1 at $2
# (below the root): the library is the one norvalis_app_module makes from
# the path. A keyword naming the target, or a library made of the module's
# src/ under another name, would give it a name of its own.
own_library_only() {
  local - name=$1 at=$2 line number=0 target rest joined="" token
  set -f
  for line in "${lines[@]}"; do
    joined+="${line%%#*} "
  done
  local call='norvalis_app_module\(([^)]*)\)' library='add_library\([[:space:]]*([^[:space:])]+)(.*)'
  if [[ $joined =~ $call ]]; then
    for token in ${BASH_REMATCH[1]}; do
      case $token in
        NAME | TARGET | TARGET_NAME | LIBRARY | LIBRARY_NAME | OUTPUT_NAME)
          violation "$at/CMakeLists.txt: norvalis_app_module is given $token: the library of $at is $name, from its path"
          return 1
          ;;
      esac
    done
  fi
  for line in "${lines[@]}"; do
    number=$((number + 1))
    line=${line%%#*}
    [[ $line =~ $library ]] || continue
    target=${BASH_REMATCH[1]//\"/}
    rest=${BASH_REMATCH[2]}
    [ "$target" = "$name" ] || [[ $target == "$name"-* ]] && continue
    if [[ $rest =~ (^|[[:space:]\"/])src/ ]]; then
      violation "$at/CMakeLists.txt:$number: adds the library $target of its src/: the library of $at is $name, made by norvalis_app_module"
      return 1
    fi
  done
  return 0
}

declare -A leaf_of=()  # module -> its name, the last of its folder
before_names=$violations
if [ -d "$app" ]; then
  while IFS= read -r -d '' list; do
    dir=${list%/*}
    rel=${dir#"$app"/}
    [ "$dir" = "$app" ] && continue
    is_fixture "$rel/" && continue
    case /$rel/ in */tests/*) continue ;; esac
    mapfile -t lines <"$list"
    [[ "${lines[*]}" == *norvalis_app_module* ]] || continue
    leaf=${rel##*/}
    band=${rel%%/*}
    name=app-$leaf
    if [ -n "${dir_of_module[$name]:-}" ]; then
      violation "app/$rel and app/${dir_of_module[$name]} share the name $leaf (the target $name)"
      name=app-${rel//\//-}
    elif [[ $rel != */* || $rel == */*/* ]]; then
      violation "app/$rel is not at app/<band>/<name>"
    elif ! module_name "$leaf"; then
      violation "app/$rel: the name $leaf is not kebab-case without the product's name"
    elif [ -z "${band_kind[$band]:-}" ]; then
      violation "app/$rel: $band is no band of scripts/layering.txt"
    elif [ -n "${layer_of_name[$leaf]:-}" ] && [ -n "${band_of_layer[${layer_of_name[$leaf]}]}" ] &&
         [ "${band_of_layer[${layer_of_name[$leaf]}]}" != "$band" ]; then
      layer=${layer_of_name[$leaf]}
      violation "app/$rel: its layer $layer is in the band ${band_of_layer[$layer]}, so it sits at app/${band_of_layer[$layer]}/$leaf"
    else
      own_library_only "$name" "app/$rel" || true
    fi
    module_names+=("$name")
    module_of_dir[$rel]=$name
    dir_of_module[$name]=$rel
    leaf_of[$name]=$leaf
    band_of_module[$name]=$band
    if [ "$rel" = program/main ]; then
      kind_of[$name]=main
    elif [ "${band_kind[$band]:-}" = beside ]; then
      kind_of[$name]=beside
    else
      kind_of[$name]=product
    fi
    read_declarations "$name" "$app/$rel"
  done < <(find "$app" -name CMakeLists.txt -print0 | sort -z)
fi

# The core modules: each directory core/<x> with a CMakeLists.txt, whose
# norvalis_module makes the library core-<x>; each is read as an application
# module is. The helpers: each directory helper/<name> with a CMakeLists.txt
# is a program of its own, named <name>.
core_call='norvalis_module\([[:space:]]*([^[:space:])]+)'
core_modules=()
declare -A core_dir=()     # core module -> its directory below the root
declare -A core_of_dir=()  # the directory's name below core/ -> its module
if [ -d "$root/core" ]; then
  for dir in "$root"/core/*/; do
    dir=${dir%/}
    [ -f "$dir/CMakeLists.txt" ] || continue
    x=${dir##*/}
    mapfile -t lines <"$dir/CMakeLists.txt"
    name=core-$x
    target=""
    joined="${lines[*]}"
    [[ $joined =~ $core_call ]] && target=${BASH_REMATCH[1]//\"/}
    if ! module_name "$x"; then
      violation "core/$x: a core module sits at core/<x>, <x> kebab-case without the product's name"
      [ -z "$target" ] || name=$target
    elif [ -n "$target" ] && [ "$target" != "$name" ]; then
      violation "core/$x/CMakeLists.txt: norvalis_module makes $target: the library of core/$x is $name"
      name=$target
    fi
    core_modules+=("$name")
    core_dir[$name]=core/$x
    core_of_dir[$x]=$name
    read_declarations "$name" "$dir"
  done
fi

is_core_module() {
  [ -n "${core_dir[$1]:-}" ]
}

helpers=()
if [ -d "$root/helper" ]; then
  for dir in "$root"/helper/*/; do
    dir=${dir%/}
    [ -f "$dir/CMakeLists.txt" ] || continue
    helper=${dir##*/}
    helpers+=("helper/$helper")
    mapfile -t lines <"$dir/CMakeLists.txt"
    if ! module_name "$helper"; then
      violation "helper/$helper: a helper sits at helper/<name>, <name> kebab-case without the product's name"
    elif program="add_executable\\([[:space:]]*\"?$helper[\")[:space:]]" && ! [[ "${lines[*]} " =~ $program ]]; then
      violation "helper/$helper/CMakeLists.txt makes no program $helper: a helper's program is named by its folder"
    fi
  done
fi
# Of a helper only its include directories are looked at (it links nothing
# of the tree).
for name in "${helpers[@]}"; do
  mapfile -t lines <"$root/$name/CMakeLists.txt"
  read_declarations "$name" "$root/$name"
done

if [ "$violations" -gt "$before_names" ]; then
  printf 'check-layering: %d violation(s) in %d module(s)\n' "$violations" "${#module_names[@]}" >&2
  exit 1
fi

# What a core module's product code may include: the core modules it links
# itself (DEPS, PRIVATE_DEPS, its library's own links).
declare -A core_reach=()  # core module -> " module ... "
for name in "${core_modules[@]}"; do
  reach=" "
  for dep in ${product_deps[$name]}; do
    [ -n "${core_dir[$dep]:-}" ] && [[ $reach != *" $dep "* ]] && reach+="$dep "
  done
  core_reach[$name]=$reach
done

# The layers of the modules, and the modules the layers name.
declare -A layer_of=()  # module -> its layer
for member in "${!layer_of_name[@]}"; do
  if [ -z "${leaf_of[app-$member]:-}" ]; then
    violation "${member_at[$member]}: the layer ${layer_of_name[$member]} names $member, which is no module"
    continue
  fi
  layer_of[app-$member]=${layer_of_name[$member]}
done
for name in "${module_names[@]}"; do
  [ "${kind_of[$name]}" = beside ] || [ -n "${layer_of[$name]:-}" ] || [ ! -f "$order_file" ] ||
    violation "app/${dir_of_module[$name]} is in no layer of scripts/layering.txt"
done
# --- the arrows between modules -----------------------------------------------
# The module owning an app-relative path, in "owner" (empty when none): the
# nearest enclosing module directory.
declare -A owner_of_dir=()
owner_of() {
  local dir=${1%/*} start
  [ "$dir" = "$1" ] && dir=""
  start=$dir
  if [ -n "${owner_of_dir[$start]+set}" ]; then
    owner=${owner_of_dir[$start]}
    return
  fi
  owner=""
  while [ -n "$dir" ]; do
    if [ -n "${module_of_dir[$dir]:-}" ]; then
      owner=${module_of_dir[$dir]}
      break
    fi
    [[ $dir == */* ]] || break
    dir=${dir%/*}
  done
  owner_of_dir[$start]=$owner
}

# --- platform headers -------------------------------------------------------
# Qt, libpulse, sd-bus, xcb and netlink are spoken beside the layers (the
# adapters and the test support that talks to the test peers) and by the
# program's main module, which starts the process on them.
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
    owner_of "$rel"
    [ -n "$owner" ] && [ "${kind_of[$owner]}" != product ] && continue
    header=$text
    [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*(.*)$ ]] && header=${BASH_REMATCH[1]}
    violation "app/$rel:$line: includes $header (platform headers belong in the adapters, the test support or program/main)"
  done < <(sources_of_app | xargs -0 -r grep -nHE "$forbidden_include" || true)
fi

# --- links --------------------------------------------------------------------
# A product module links, of the core, only core-support, and nothing of the
# bands beside the layers: the adapters are linked by the program's main
# module and among themselves, the test support by tests alone.
for name in "${module_names[@]}"; do
  rel=${dir_of_module[$name]}
  kind=${kind_of[$name]}
  while IFS= read -r dep; do
    [ -n "$dep" ] || continue
    dep_band=${band_of_module[$dep]:-}
    if [ -n "$dep_band" ] && [ "${kind_of[$dep]}" = beside ]; then
      if [ "$dep_band" = adapters ]; then
        if [ "$kind" = product ] || { [ "$kind" = beside ] && [ "${band_of_module[$name]}" != adapters ]; }; then
          violation "app/$rel links $dep (only program/main links the Linux and Qt adapters, and they one another)"
        fi
      elif [ "$kind" = product ]; then
        violation "app/$rel links $dep (test support is for TEST_DEPS only)"
      fi
    elif [ "$kind" = product ] && is_core_module "$dep" && [ "$dep" != core-support ]; then
      violation "app/$rel links the core module $dep (product modules link only core-support of the core)"
    fi
  done <<<"${link_lines[$name]}"
done


# --- the include folders and the namespaces ------------------------------------
# Module app-<name> keeps its public headers in include/norvalis/app/<folder>/
# and its code in the namespace norvalis::app::<folder>, <folder> being
# <name> with "-" written "_".
declare -A folder_of_module=()  # module -> its include folder and namespace
declare -A module_of_folder=()
for name in "${module_names[@]}"; do
  folder=${leaf_of[$name]//-/_}
  folder_of_module[$name]=$folder
  module_of_folder[$folder]=$name
done

# Which module's include/ folder holds each header, by its include path.
declare -A header_owner=()
if [ -d "$app" ]; then
  while IFS= read -r -d '' header; do
    rel=${header#"$app"/}
    name=${module_of_dir[${rel%%/include/*}]:-}
    [ -n "$name" ] || continue
    path=${rel#*/include/}
    if [ -n "${header_owner[$path]:-}" ]; then
      violation "the header $path is in both ${header_owner[$path]} and $name"
    fi
    header_owner[$path]=$name
    folder=${folder_of_module[$name]}
    if [[ $path != "norvalis/app/$folder/"* ]]; then
      violation "app/$rel: a public header of $name belongs in its folder include/norvalis/app/$folder/"
    fi
  done < <(find "$app" -path '*/include/*' -type f -print0 | sort -z)
fi

# A block that puts nothing in the namespace it opens opens none for the
# namespace rules below: one that holds only forward declarations ("class
# X;", "struct X;", "template <class T> class X;", also in nested
# namespaces), which name the classes as a qualified name does, or only
# specializations of the JSON coding's EnumWords, which stand in the
# namespace of their primary template (std::hash and fmt specializations
# stand in std and fmt, which the rules do not look at). The block opened at
# line $2 of file $1, up to its closing brace, holds only those, comments
# and blank lines.
declarations_or_enum_words_only() {
  awk -v start="$2" '
    function count(text, brace,   copy) { copy = text; return gsub(brace, "", copy) }
    NR < start { next }
    NR == start { if ($0 !~ /\{[[:space:]]*(\/\/.*)?$/) exit 1; depth = 1; next }
    {
      line = $0
      sub(/\/\/.*/, "", line)
      if (skip > 0) { skip += count(line, "\\{") - count(line, "\\}"); next }
      if (line ~ /^[[:space:]]*$/) next
      if (line ~ /^[[:space:]]*(template[[:space:]]*<[^{}]*>[[:space:]]*)?(class|struct)[[:space:]]+[A-Za-z0-9_]+;[[:space:]]*$/) next
      if (line ~ /^[[:space:]]*namespace[[:space:]]+[A-Za-z0-9_:]+[[:space:]]*\{[[:space:]]*$/) { depth++; next }
      if (line ~ /^[[:space:]]*\}[[:space:]]*$/) { if (--depth == 0) { clean = 1; exit 0 } next }
      if (line ~ /^[[:space:]]*template[[:space:]]*<[^{}]*>[[:space:]]*$/) next
      if (line ~ /^[[:space:]]*(template[[:space:]]*<>[[:space:]]*)?struct[[:space:]]+EnumWords<.*\{/) {
        skip = count(line, "\\{") - count(line, "\\}")
        next
      }
      exit 1
    }
    END { exit clean ? 0 : 1 }' "$1"
}

# A grep hit (file:line:text) in the app's sources, split into file, line,
# text, rel (the path below app/) and owner (its module); fails for a
# fixture and a file of no module. The namespace rules hold for all of a
# module's code, its tests, test support and benchmarks too.
module_code_hit() {
  local rest
  file=${1%%:*}
  rest=${1#*:}
  line=${rest%%:*}
  text=${rest#*:}
  rel=${file#"$app"/}
  is_fixture "$rel" && return 1
  owner_of "$rel"
  [ -n "$owner" ]
}
# A module's code opens no namespace of another module:
# norvalis::app::<folder> (and what is nested in it) belongs to the module
# whose include folder is <folder>, so a qualified name says whose it is as
# an include line does. Opened as "namespace norvalis::app::<folder>" or, in
# a file already in norvalis::app, as "namespace <folder>".
folders=$(IFS='|'; echo "${!module_of_folder[*]}")
if [ -d "$app" ] && [ -n "$folders" ]; then
  while IFS= read -r hit; do
    module_code_hit "$hit" || continue
    opened=""
    if [[ $text =~ ^[[:space:]]*namespace[[:space:]]+norvalis::app::([A-Za-z0-9_]+) ]]; then
      opened=${BASH_REMATCH[1]}
    elif [[ $text =~ ^[[:space:]]*namespace[[:space:]]+([A-Za-z0-9_]+)[[:space:]]*\{ ]] &&
         grep -qE '^[[:space:]]*namespace[[:space:]]+norvalis::app[[:space:]]*\{' "$file"; then
      opened=${BASH_REMATCH[1]}
    fi
    [ -n "$opened" ] || continue
    declarations_or_enum_words_only "$file" "$line" && continue
    other=${module_of_folder[$opened]:-}
    if [ -n "$other" ] && [ "$other" != "$owner" ]; then
      violation "app/$rel:$line: $owner opens the namespace norvalis::app::$opened of $other"
    fi
  done < <(sources_of_app | xargs -0 -r grep -nHE "^[[:space:]]*namespace[[:space:]]+(norvalis::app::)?($folders)([^A-Za-z0-9_]|\$)" || true)
fi

# A module's code opens, below norvalis, only its own namespace and
# namespaces nested in it: a name in the bare norvalis::app (or in one that
# belongs to no module) would not tell whose it is. Another module's
# namespace is the rule above.
if [ -d "$app" ]; then
  while IFS= read -r hit; do
    module_code_hit "$hit" || continue
    [[ $text =~ ^[[:space:]]*namespace[[:space:]]+(norvalis(::[A-Za-z0-9_]+)*) ]] || continue
    opened=${BASH_REMATCH[1]}
    own=norvalis::app::${folder_of_module[$owner]}
    [[ $opened == "$own" || $opened == "$own"::* ]] && continue
    # Another module's namespace: the rule above.
    if [[ $opened =~ ^norvalis::app::([A-Za-z0-9_]+) ]] && [ -n "${module_of_folder[${BASH_REMATCH[1]}]:-}" ]; then
      continue
    fi
    declarations_or_enum_words_only "$file" "$line" && continue
    violation "app/$rel:$line: $owner opens the namespace $opened, not its own $own"
  done < <(sources_of_app | xargs -0 -r grep -nHE "^[[:space:]]*namespace[[:space:]]+norvalis(::[A-Za-z0-9_]+)*[[:space:]]*\{" || true)
fi

# The core keeps the same rule: core/<x>'s public headers are in
# include/norvalis/<folder>/ and its product code opens only the namespace
# norvalis::<folder> and namespaces nested in it, <folder> being <x> with
# "-" written "_". A helper's product code opens only the namespace named
# after its folder, and namespaces nested in it.
if [ -d "$root/core" ]; then
  while IFS= read -r -d '' header; do
    rel=${header#"$root/core/"}
    name=${core_of_dir[${rel%%/*}]:-}
    path=${rel#*/}
    [ -n "$name" ] && [[ $path == include/* ]] || continue
    folder=${rel%%/*}
    folder=${folder//-/_}
    [[ ${path#include/} == "norvalis/$folder/"* ]] ||
      violation "core/$rel: a public header of $name belongs in its folder include/norvalis/$folder/"
  done < <(find "$root/core" -path '*/include/*' -type f -print0 | sort -z)
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    text=${rest#*:}
    rel=${file#"$root/core/"}
    name=${core_of_dir[${rel%%/*}]:-}
    [ -n "$name" ] || continue
    is_fixture "$rel" && continue
    [[ ${rel#*/} =~ ^(tests|testing|bench|helpers)/ ]] && continue
    [[ $text =~ ^[[:space:]]*namespace[[:space:]]+(norvalis(::[A-Za-z0-9_]+)*) ]] || continue
    opened=${BASH_REMATCH[1]}
    folder=${rel%%/*}
    own=norvalis::${folder//-/_}
    [[ $opened == "$own" || $opened == "$own"::* ]] && continue
    declarations_or_enum_words_only "$file" "$line" && continue
    violation "core/$rel:$line: $name opens the namespace $opened, not its own $own"
  done < <(find "$root/core" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z |
    xargs -0 -r grep -nHE "^[[:space:]]*namespace[[:space:]]+norvalis(::[A-Za-z0-9_]+)*[[:space:]]*\{" || true)
fi
for dir in "${helpers[@]}"; do
  own=${dir#helper/}
  own=${own//-/_}
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    text=${rest#*:}
    rel=${file#"$root/$dir/"}
    [[ $rel =~ ^(tests|testing|bench|helpers)/ ]] && continue
    [[ $text =~ ^[[:space:]]*namespace[[:space:]]+([A-Za-z0-9_:]+)[[:space:]]*\{ ]] || continue
    opened=${BASH_REMATCH[1]}
    [[ $opened == "$own" || $opened == "$own"::* ]] && continue
    # A namespace nested in its own, opened inside it.
    head -n "$line" "$file" | grep -qE "^[[:space:]]*namespace[[:space:]]+$own[[:space:]]*\{" && continue
    violation "$dir/$rel:$line: $dir opens the namespace $opened, not its own $own"
  done < <(find "$root/$dir" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z |
    xargs -0 -r grep -nHE "^[[:space:]]*namespace[[:space:]]+[A-Za-z0-9_:]+[[:space:]]*\{" || true)
done

declare -A link_arrow=()     # "a b" -> set when a's product links b
declare -A include_arrow=()  # "a b" -> where a's product code includes a header of b
declare -A successors=()     # a -> " b c ..." over both
declare -A tests_reach=()    # "a b" -> where a reaches into b's tests/ folder
declare -A test_include_arrow=()  # "a b" -> set when a's tests or test support include a header of b

add_arrow() {
  [[ ${successors[$1]:-} == *" $2 "* ]] || successors[$1]="${successors[$1]:- }$2 "
}

# The arrows of the product links of the modules named after $1 to the
# modules that the map named $1 knows: among the application modules, and
# among the core modules (their includes follow).
link_arrows() {
  local -n known=$1
  shift
  local name dep
  for name in "$@"; do
    while IFS= read -r dep; do
      if [ -n "$dep" ] && [ -n "${known[$dep]:-}" ] && [ "$dep" != "$name" ]; then
        link_arrow["$name $dep"]=1
        add_arrow "$name" "$dep"
      fi
    done <<<"${link_lines[$name]}"
  done
}
link_arrows dir_of_module "${module_names[@]}"
link_arrows core_dir "${core_modules[@]}"


# The public headers of the core modules, by include path: those in
# core/<x>/include/ (a module's test support and test doubles keep theirs
# elsewhere).
declare -A core_header_owner=()
if [ -d "$root/core" ]; then
  while IFS= read -r -d '' header; do
    rel=${header#"$root/core/"}
    name=${core_of_dir[${rel%%/*}]:-}
    rel=${rel#*/}
    [ -n "$name" ] && [[ $rel == include/* ]] || continue
    core_header_owner[${rel#include/}]=$name
  done < <(find "$root/core" -path '*/include/*' -type f -print0)
fi

# Every include line of the tree (app/, core/ and helper/), read by one awk.
# An include is first resolved to the file it names: a quoted one from the
# including file's folder, then any include by the module's own include
# directories (target_include_directories), and failing both by the public
# headers of the application and core modules, which the includer reaches
# through what it links. The module owning that file is the one it uses.
# Then each include is judged once:
#   - core code includes nothing of the application or a helper; a helper's
#     product code nothing outside its own folder (its tests and benchmarks
#     are left alone); the application nothing of a helper;
#   - no include reaches by a relative path into another module's src/;
# and an include that breaks one of these is reported on its own line and
# judged no further. Otherwise, for each module, the first include of each
# other module's header by its product code and by its tests, and the first
# relative include into another application module's tests/ folder, are
# handed on. The awk reads the files of the tree, the header owners, the
# modules and their include directories first, then the grep hits.
# Tab-separated records out:
#   bad <module> <product|tests> <used module, of its kind, or -> <where> <include as written> <rule>
#   arrow <module> <product|tests> <used module> <where> <header>
#   tests <module> <other module> <where> <header>
# ("arrow" for application and core modules alike: their names differ).
include_arrows='
  $1 == "file" { files[$2] = 1; next }
  $1 == "header" { header_owner[$2] = $3; next }
  $1 == "coreheader" { core_header[$2] = $3; next }
  $1 == "module" { module_of_dir[$2] = $3; dir_of[$3] = $2; kind[$3] = $4; next }
  $1 == "incdir" { dirs[$2, ++dir_count[$2]] = $3; next }
  {
    colon = index($0, ":"); rel = substr($0, length(root) + 2, colon - length(root) - 2)
    rest = substr($0, colon + 1); colon = index(rest, ":")
    where = rel ":" substr(rest, 1, colon - 1)
    text = substr(rest, colon + 1)
    if (rel ~ /(^|\/)tests\/data\//) next
    if (!sub(/^[ \t]*#[ \t]*include[ \t]*/, "", text)) next
    quote = substr(text, 1, 1)
    if (quote != "\"" && quote != "<") next
    text = substr(text, 2)
    if (!match(text, /[>"]/)) next
    header = substr(text, 1, RSTART - 1)
    written = quote header (quote == "<" ? ">" : "\"")
    name = owner(rel)
    if (name == "") next
    side = substr(rel, length(dir_of[name]) + 2) ~ /^(tests|testing|bench|helpers)\// ? "tests" : "product"

    target = ""; relative = 0
    if (quote == "\"") {
      candidate = normalize(rel "/../" header)
      if (candidate in files) { target = candidate; relative = 1 }
    }
    for (i = 1; target == "" && i <= dir_count[name]; i++) {
      candidate = normalize(dirs[name, i] "/" header)
      if (candidate in files) target = candidate
    }
    used = ""; inside = ""; top = ""
    if (target != "") {
      top = target; sub(/\/.*/, "", top)
      used = owner(target)
      if (used != "") inside = substr(target, length(dir_of[used]) + 2)
    } else if (header in header_owner) {
      used = header_owner[header]; inside = "include/" header; top = "app"
    } else if (header in core_header) {
      used = core_header[header]; inside = "include/" header; top = "core"
    }
    mine = kind[name]

    rule = ""
    if (mine == "core" && top == "app") rule = "core code includes nothing of the application"
    else if (mine == "core" && top == "helper") rule = "core code includes nothing of a helper"
    else if (mine == "helper" && side == "product" && top != "" && used != name)
      rule = "a helper includes only its own files, the C++ library and libpulse"
    else if (mine == "app" && top == "helper") rule = "the application includes nothing of a helper"
    else if (relative && used != "" && used != name && inside ~ /^src\//)
      rule = "reaches into the src/ folder of " used
    if (rule != "") {
      print "bad\t" name "\t" side "\t" (used != "" && kind[used] == mine ? used : "-") "\t" where "\t" written "\t" rule
      next
    }

    if (used == "" || used == name || kind[used] != mine) next
    if (mine == "app" && relative && inside ~ /^tests\//) {
      key = "tests " name " " used
      if (!(key in seen)) print "tests\t" name "\t" used "\t" where "\t" header
      seen[key] = 1
      next
    }
    # Of the core, only product code is held to its links.
    if (mine != "app" && (mine != "core" || side != "product")) next
    key = "arrow " name " " side " " used
    if (key in seen) next
    seen[key] = 1
    print "arrow\t" name "\t" side "\t" used "\t" where "\t" header
  }
  # The module of the nearest enclosing module directory.
  function owner(path,  at) {
    while ((at = match(path, /\/[^\/]*$/)) > 0) {
      path = substr(path, 1, at - 1)
      if (path in module_of_dir) return module_of_dir[path]
    }
    return ""
  }
  function normalize(path,  parts, count, i, kept, result) {
    count = split(path, parts, "/"); kept = 0
    for (i = 1; i <= count; i++) {
      if (parts[i] == "" || parts[i] == ".") continue
      if (parts[i] == "..") { if (kept > 0) kept--; continue }
      stack[++kept] = parts[i]
    }
    result = ""
    for (i = 1; i <= kept; i++) result = result (i > 1 ? "/" : "") stack[i]
    return result
  }'

# Where module $1 reaches the other module $2 by an include that was reported
# on its own line: the cycles through it are summarised, not listed again.
declare -A reported=()
# The product includes of a module it does not declare, kept until the order
# is checked: an include that breaks the order is reported there instead
# (declaring it would not make it right).
undeclared_pairs=()
declare -A undeclared=()

# The sources the include and namespace rules read, and every file of the
# tree that an include may name.
# Sorted, so that the first include of a module reported is the same on
# every machine.
tree_sources() {
  local top
  for top in app core helper; do
    [ -d "$root/$top" ] || continue
    find "$root/$top" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \) -print0
  done | sort -z
}
# The include directories of module $1 (one per line, absolute or not) that
# lie in this tree, as paths below its root.
include_dirs_in_tree() {
  local dir
  while IFS= read -r dir; do
    [ -n "$dir" ] || continue
    normalize "$dir"
    case $normalized/ in "$root"/*) printf 'incdir\t%s\t%s\n' "$1" "${normalized#"$root"/}" ;; esac
  done <<<"${include_dirs[$1]}"
}

while IFS=$'\t' read -r record name side used where header rule; do
  case $record in
    tests)
      # Here the fields are: the module, the other module, where, the header.
      tests_reach["$name $side"]="$used includes \"$where\""
      continue
      ;;
    bad)
      violation "$where: includes $header ($rule)"
      if [ "$used" != - ] && [ "$side" = product ]; then
        [ -n "${include_arrow["$name $used"]:-}" ] || include_arrow["$name $used"]="includes ${header:1:-1} at $where"
        add_arrow "$name" "$used"
        reported["$name $used"]=1
      fi
      continue
      ;;
  esac
  if [ -n "${core_dir[$name]:-}" ]; then
    [ -n "${include_arrow["$name $used"]:-}" ] || include_arrow["$name $used"]="includes $header at $where"
    add_arrow "$name" "$used"
    if [[ ${core_reach[$name]} != *" $used "* ]]; then
      violation "$where: includes $header of $used, which ${core_dir[$name]} does not link (DEPS or PRIVATE_DEPS, or the DEPS of those)"
      reported["$name $used"]=1
    fi
    continue
  fi
  home=${dir_of_module[$name]}
  if [ "$side" = product ]; then
    [ -n "${include_arrow["$name $used"]:-}" ] || include_arrow["$name $used"]="includes $header at $where"
    add_arrow "$name" "$used"
    if [[ ${product_deps[$name]} != *" $used "* ]]; then
      undeclared_pairs+=("$name $used")
      undeclared["$name $used"]="$where: includes $header of $used, which app/$home does not declare (DEPS or PRIVATE_DEPS)"
    fi
  else
    test_include_arrow["$name $used"]=1
    [[ ${test_deps[$name]} == *" $used "* ]] ||
      violation "$where: includes $header of $used, which app/$home does not declare (DEPS, PRIVATE_DEPS or TEST_DEPS)"
  fi
done < <({
  tree_sources | tr '\0' '\n' | sed "s|^$root/|file\t|"
  for top in app core helper; do
    [ -d "$root/$top" ] && find "$root/$top" -type f ! \( -name '*.cpp' -o -name '*.cc' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \) |
      sed "s|^$root/|file\t|"
  done
  for header in "${!header_owner[@]}"; do printf 'header\t%s\t%s\n' "$header" "${header_owner[$header]}"; done
  for header in "${!core_header_owner[@]}"; do printf 'coreheader\t%s\t%s\n' "$header" "${core_header_owner[$header]}"; done
  for name in "${module_names[@]}"; do
    printf 'module\tapp/%s\t%s\tapp\n' "${dir_of_module[$name]}" "$name"
    include_dirs_in_tree "$name"
  done
  for name in "${core_modules[@]}"; do
    printf 'module\t%s\t%s\tcore\n' "${core_dir[$name]}" "$name"
    include_dirs_in_tree "$name"
  done
  for dir in "${helpers[@]}"; do printf 'module\t%s\t%s\thelper\n' "$dir" "$dir"; done
  tree_sources | xargs -0 -r grep -nHE '^[[:space:]]*#[[:space:]]*include' || true
} | awk -F '\t' -v root="$root" "$include_arrows")

# A module declares (links) another application module only when its product
# code includes a header of it: a dependency nothing includes is one the
# build no longer needs, or one that names the other module's types through a
# third module's header and should include what it uses. The same holds for
# what only its tests declare, against the includes of its tests and test
# support. Core modules and external packages are not looked at.
for name in "${module_names[@]}"; do
  checked=" "
  while IFS= read -r dep; do
    [ -n "$dep" ] && [ -n "${dir_of_module[$dep]:-}" ] && [ "$dep" != "$name" ] || continue
    [[ $checked == *" $dep "* ]] && continue
    checked+="$dep "
    [ -n "${include_arrow["$name $dep"]:-}" ] ||
      violation "app/${dir_of_module[$name]}: $name declares $dep but includes none of its headers"
  done <<<"${link_lines[$name]}"
  # What only its tests declare (TEST_DEPS, the links of its test targets),
  # against the includes of its tests and test support.
  for dep in ${test_deps[$name]#"${product_deps[$name]}"}; do
    [ -n "${dir_of_module[$dep]:-}" ] && [ "$dep" != "$name" ] || continue
    [[ $checked == *" $dep "* ]] && continue
    checked+="$dep "
    [ -n "${test_include_arrow["$name $dep"]:-}" ] ||
      violation "app/${dir_of_module[$name]}: the tests of $name declare $dep but include none of its headers"
  done
done

# Include directories that are another module's tests/ folder.
for name in "${module_names[@]}"; do
  while IFS= read -r dir; do
    [ -n "$dir" ] || continue
    normalize "$dir"
    case $normalized/ in "$app"/*) ;; *) continue ;; esac
    target=${normalized#"$app"/}
    owner_of "$target/x"
    [ -n "$owner" ] && [ "$owner" != "$name" ] || continue
    case ${target#"${dir_of_module[$owner]}"}/ in
      /tests/*) tests_reach["$name $owner"]=${tests_reach["$name $owner"]:-"app/${dir_of_module[$name]}/CMakeLists.txt adds the include directory app/$target"} ;;
    esac
  done <<<"${include_dirs[$name]}"
done

# Include directories that are another module's src/ folder, of the
# application, core and helper modules alike: what a module uses of another
# is that module's public headers. The module whose directory holds the path
# $1 below the root goes in "owner", its directory in "owner_dir" (both
# empty when none).
module_holding() {
  local name each
  owner="" owner_dir=""
  case $1 in
    app/*)
      owner_of "${1#app/}"
      [ -z "$owner" ] || owner_dir=app/${dir_of_module[$owner]}
      ;;
    core/*)
      name=${1#core/}
      name=${core_of_dir[${name%%/*}]:-}
      if [ -n "$name" ]; then
        owner=$name
        owner_dir=${core_dir[$name]}
      fi
      ;;
    helper/*)
      name=${1#helper/}
      name=helper/${name%%/*}
      for each in "${helpers[@]}"; do
        if [ "$each" = "$name" ]; then
          owner=$name
          owner_dir=$name
        fi
      done
      ;;
  esac
}
for name in "${module_names[@]}" "${core_modules[@]}" "${helpers[@]}"; do
  if [ -n "${core_dir[$name]:-}" ]; then
    home=${core_dir[$name]}
  elif [ -n "${dir_of_module[$name]:-}" ]; then
    home=app/${dir_of_module[$name]}
  else
    home=$name
  fi
  while IFS=$'\t' read -r number dir; do
    [ -n "$dir" ] || continue
    normalize "$dir"
    case $normalized/ in "$root"/*) ;; *) continue ;; esac
    target=${normalized#"$root"/}
    module_holding "$target/x"
    [ -n "$owner" ] && [ "$owner" != "$name" ] || continue
    case ${target#"$owner_dir"}/ in
      /src/*) violation "$home/CMakeLists.txt:$number: adds the include directory $target (reaches into the src/ folder of $owner)" ;;
    esac
  done <<<"${include_dir_lines[$name]:-}"
done

# How module $1 reaches module $2 in its product code, in "how".
arrow_evidence() {
  how=""
  [ -z "${link_arrow["$1 $2"]:-}" ] || how="links it"
  if [ -n "${include_arrow["$1 $2"]:-}" ]; then
    how+="${how:+; }${include_arrow["$1 $2"]}"
  fi
}

# --- the declared order -------------------------------------------------------
for name in "${module_names[@]}"; do
  kind=${kind_of[$name]}
  rel=${dir_of_module[$name]}
  for used in ${successors[$name]:-}; do
    used_kind=${kind_of[$used]}
    [ "$used_kind" = product ] || [ "$used_kind" = main ] || continue
    arrow_evidence "$name" "$used"
    if [ "$kind" = beside ]; then
      band=${band_of_module[$name]}
      if [[ ${band_reach[$band]} != *" ${layer_of[$used]:-?} "* ]]; then
        violation "app/$rel, beside the layers in the band $band, uses $used of the layer ${layer_of[$used]:-?}, which the band $band may not use ($how)"
        reported["$name $used"]=1
        unset 'undeclared["$name $used"]'
      fi
      continue
    fi
    layer=${layer_of[$name]:-}
    used_layer=${layer_of[$used]:-}
    [ -n "$layer" ] && [ -n "$used_layer" ] || continue
    [[ ${reach_of[$layer]} == *" $used_layer "* ]] && continue
    if [ -n "${allowed["allow $name $used"]:-}" ]; then
      allow_used["allow $name $used"]=1
      continue
    fi
    violation "app/$rel (layer $layer) uses $used of the layer $used_layer, which $layer may not use ($how)"
    reported["$name $used"]=1
    unset 'undeclared["$name $used"]'
  done
done

# The undeclared product includes that broke no order (those that did were
# reported with the order).
for pair in "${undeclared_pairs[@]}"; do
  [ -z "${undeclared[$pair]:-}" ] || {
    violation "${undeclared[$pair]}"
    reported[$pair]=1
  }
done

for pair in "${!tests_reach[@]}"; do
  if [ -n "${allowed["allow-tests $pair"]:-}" ]; then
    allow_used["allow-tests $pair"]=1
    continue
  fi
  violation "${tests_reach[$pair]}: app/${dir_of_module[${pair%% *}]} reaches into the tests/ folder of ${pair#* } (shared test support belongs in a test-support module)"
done

for entry in "${!allowed[@]}"; do
  [ -z "${allow_used[$entry]:-}" ] || continue
  violation "scripts/layering.txt:${allowed[$entry]}: ${allow_text[$entry]} is no longer needed: remove it"
done

# --- cycles -------------------------------------------------------------------
# Over the arrows of the application modules' product code and, apart from
# them, of the core modules'. One line per cycle: for each group of modules
# that reach each other (a strongly connected group) the shortest cycle
# through its first module. A group that holds together only through arrows
# already reported on their own lines (an include or a link against the
# rules) is summarised in one line through the first such arrow, however
# many cycles it closes: one bad include below many modules closes one cycle
# through each of them.
# Records out: cycle <modules, the first again at the end> <the reported
# arrow it closes through, or ->.
find_cycles='
  $1 == "node" { index_of[$2] = ++nodes; name_of[nodes] = $2; next }
  $1 == "edge" {
    from = index_of[$2]; to = index_of[$3]
    succ[from, ++degree[from]] = to
    if ($4 == "reported") bad[from, to] = 1
    next
  }
  END {
    reach(0, real); reach(1, full)
    for (s = 1; s <= nodes; s++) {
      if (s in grouped || !group(s, real, 0)) continue
      cycle(s, s, 0, "-")
    }
    delete grouped
    for (s = 1; s <= nodes; s++) {
      if (s in grouped || !group(s, full, 1)) continue
      # The first reported arrow inside the group.
      for (u = 1; u <= nodes; u++) {
        if (!(u in member)) continue
        for (k = 1; k <= degree[u]; k++) {
          v = succ[u, k]
          if ((v in member) && ((u, v) in bad)) break
        }
        if (k <= degree[u]) break
      }
      if (u <= nodes) cycle(u, v, 1, name_of[u] " -> " name_of[v])
    }
  }
  # reachable[s, t] for every pair, over every arrow (all) or the
  # unreported ones.
  function reach(all, reachable,   s, head, tail, x, k, t) {
    for (s = 1; s <= nodes; s++) {
      head = 1; tail = 0; queue[++tail] = s
      while (head <= tail) {
        x = queue[head++]
        for (k = 1; k <= degree[x]; k++) {
          t = succ[x, k]
          if (!all && ((x, t) in bad)) continue
          if ((s, t) in reachable) continue
          reachable[s, t] = 1
          queue[++tail] = t
        }
      }
    }
  }
  # The group of s in "member" (and "grouped"); false when s is on no cycle.
  function group(s, reachable, all,   t, size) {
    delete member
    size = 0
    for (t = 1; t <= nodes; t++)
      if (((s, t) in reachable) && ((t, s) in reachable)) { member[t] = 1; grouped[t] = 1; size++ }
    using_all = all
    return size > 0
  }
  # The cycle that starts with the arrow u -> v (or, when u is v, at u) and
  # returns to u by the fewest arrows inside the group, printed from its
  # first module.
  function cycle(u, v, first_arrow, through,   head, tail, x, k, t, found, count, i, start, text) {
    delete parent
    delete visited
    head = 1; tail = 0; found = 0
    if (first_arrow) { if (v == u) found = 1; else { queue[++tail] = v; visited[v] = 1 } }
    else queue[++tail] = u
    while (!found && head <= tail) {
      x = queue[head++]
      for (k = 1; k <= degree[x]; k++) {
        t = succ[x, k]
        if (!(t in member) || (!using_all && ((x, t) in bad))) continue
        if (t == u) { parent[u] = x; found = 1; break }
        if (t in visited) continue
        visited[t] = 1; parent[t] = x; queue[++tail] = t
      }
    }
    # Walk back from u to the start of the search.
    count = 0; x = u
    ring[++count] = u
    x = parent[u]
    while (x != (first_arrow ? v : u)) { ring[++count] = x; x = parent[x] }
    if (first_arrow) ring[++count] = v
    # ring holds the cycle backwards, u first; start it at its first module.
    start = 1
    for (i = 2; i <= count; i++) if (ring[i] < ring[start]) start = i
    text = ""
    for (i = 0; i <= count; i++) text = text (i ? " " : "") name_of[ring[(start - i - 1 + count) % count + 1]]
    print "cycle\t" text "\t" through
  }'
while IFS=$'\t' read -r record ring through; do
  read -r -a cycle <<<"$ring"
  text="${cycle[0]}"
  for ((at = 1; at < ${#cycle[@]}; at++)); do
    arrow_evidence "${cycle[at - 1]}" "${cycle[at]}"
    text+=" -> ${cycle[at]} ($how)"
  done
  [ "$through" = - ] || text+="; it closes only through $through, reported above"
  violation "cycle: $text"
done < <({
  for name in "${module_names[@]}" "${core_modules[@]}"; do printf 'node\t%s\n' "$name"; done
  for name in "${module_names[@]}" "${core_modules[@]}"; do
    for next in "${module_names[@]}" "${core_modules[@]}"; do
      [[ ${successors[$name]:-} == *" $next "* ]] || continue
      printf 'edge\t%s\t%s\t%s\n' "$name" "$next" "${reported["$name $next"]:+reported}"
    done
  done
} | awk -F '\t' "$find_cycles")

modules=${#module_names[@]}
if [ "$violations" -gt 0 ]; then
  printf 'check-layering: %d violation(s) in %d module(s)\n' "$violations" "$modules" >&2
  exit 1
fi
printf 'check-layering: %d module(s), layering respected; also in %d core module(s) and %d helper(s)\n' \
  "$modules" "${#core_modules[@]}" "${#helpers[@]}"
