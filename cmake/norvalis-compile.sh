#!/bin/sh
# The last step of the compiler launcher before ccache (NorvalisCcache.cmake):
#   norvalis-compile.sh <ccache> <compiler> <arguments>...
# Every compile but that of a precompiled header runs as it is.
#
# GCC writes a different precompiled header each time it makes one from the
# same sources, and ccache would key every file compiled with it on its bytes.
# Two things follow, and both cost the compiler cache its hits:
#
# - ccache takes a header.gch lying beside the header for an input of the
#   compile that makes header.gch again, so a stale one makes that compile
#   miss, and its new bytes then make every file that uses it miss too. The
#   stale header is removed first: every checkout then makes the header from
#   the same key and gets the same bytes from the cache.
# - Hashing the 150 MB header took most of each hit. The header gets a
#   header.gch.sum beside it, a digest of what it is made from (the compile
#   line, with the source root written ".", and every file it read), which
#   ccache hashes in its place (CCACHE_PCH_EXTSUM). It is written only once
#   the header is made, and removed before.
out=
depfile=
prev=
for arg do
  case $prev in
    -o) out=$arg ;;
    -MF) depfile=$arg ;;
  esac
  prev=$arg
done
case $out in
  *.gch) ;;
  *) exec "$@" ;;
esac
rm -f "$out" "$out.sum"
"$@" || exit
[ -n "$depfile" ] && [ -f "$depfile" ] || exit 0
base=${CCACHE_BASEDIR:-/nonexistent}
# The dependency file: "<output>: <input> <input> \" lines. Without a digest
# of every input there is no .sum, and ccache hashes the header itself.
sums=$(sed -e 's/\\$//' -e '1s/^[^:]*://' "$depfile" | tr ' ' '\n' | sed '/^$/d' |
  xargs -d '\n' sha256sum) || exit 0
{
  printf '%s\n' "$@"
  printf '%s\n' "$sums"
} | sed "s|$base|.|g" | sha256sum >"$out.sum.tmp" && mv "$out.sum.tmp" "$out.sum"
