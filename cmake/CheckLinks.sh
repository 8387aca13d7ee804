#!/bin/sh
# Checks the symbols between the modules' libraries (run by the build once every library is built, whenever
# one changes):
#
#   sh CheckLinks.sh <nm> <readelf> <build folder> <stamp> <module>=<library>=<reach,...>=<uses,...>=<note,...> ...
#
# A module's reach is what it may use: itself, the modules of its USES and what those use in turn. Every
# definition counts, strong, weak, unique or vague (an inline function or variable, a template emitted in
# several libraries): a symbol a library needs must be defined in a module of its reach when any module
# defines it, so that a hand-written declaration of a higher module's function or inline variable is
# refused (the static libraries would link it in the program, which links every module). A symbol a library
# needs in the namespace of a module outside its reach (tessera::<module>) is refused whoever defines it or
# none: in an optimised build every copy of a higher module's inline function may be inlined away, and a
# hand-written declaration of it then names a symbol no module defines. A module defines strong symbols, and
# weak ones other than vague definitions (those of a COMDAT group: inline functions and variables, templates,
# the standard library's and third parties' among them), only in its own namespace, so that none takes the
# place of another module's weak default, or offers one of its own beside it (which the program then gets
# would depend on the order of the link). Whether a weak definition is vague is read with readelf; the
# objects of an LTO build hold no symbols it can read, so there only strong definitions are checked. And
# every module of a module's USES has a face that one of its compiles opened (the notes cmake/CheckOpened.sh
# leaves beside each object), so that USES says what the code uses; an object without a note, or with a
# note older than it, was compiled without the include wall and is refused. Faults name the modules and the
# symbol, or the module and the object; on success the stamp file is touched.
nm=$1
readelf=$2
build=$3
stamp=$4
shift 4
symbols="$stamp.symbols"
blanks=$IFS
set -f

# Sets $spaced to the comma-separated list $1, with a blank between its items.
spaced() {
  IFS=,
  # shellcheck disable=SC2086 # split at the commas
  set -- $1
  IFS=' '
  spaced="$*"
  IFS=$blanks
}

for entry; do
  IFS='=' read -r module library reach uses notes <<EOF
$entry
EOF
  spaced "$reach"
  echo "= reach $module $spaced"
  spaced "$uses"
  echo "= declares $module $spaced"
  opened=
  IFS=,
  for note in $notes; do
    IFS=$blanks
    object=${note%.uses}
    shown=$object
    while :; do
      case $shown in
        */./*) shown="${shown%%/./*}/${shown#*/./}" ;;
        *) break ;;
      esac
    done
    shown=${shown#"$build/"}
    # shellcheck disable=SC3013 # -ot is not POSIX, but every sh of Debian (dash, bash, busybox) knows it
    if [ ! -f "$note" ]; then
      echo "= unnoted $module"
      echo "= fault module $module, object $shown: no note of what its compile opened: it was compiled without the" \
        "include wall (cmake/CheckOpened.sh, its compiler launcher)"
    elif [ "$note" -ot "$object" ]; then
      echo "= unnoted $module"
      echo "= fault module $module, object $shown: its note of what its compile opened is older than the object: a" \
        "compile without the include wall (cmake/CheckOpened.sh, its compiler launcher) came after the one it judged"
    else
      read -r line < "$note"
      opened="$opened ${line#uses}"
    fi
  done
  IFS=$blanks
  echo "= opened $module $opened"
  echo "= nm $module"
  "$nm" -P "$library" || exit
  if [ -n "$readelf" ]; then
    echo "= elf $module"
    "$readelf" -SsW "$library" || exit
  fi
done > "$symbols" || exit
awk '
  # The module whose namespace (tessera::<module>) a mangled name is nested in, after any special prefix
  # (vtable, typeinfo, guard, a local entity, a thunk: one call offset, h<n>_ or v<n>_<n>_, after Th or Tv,
  # two after Tc, the covariant return thunk); "" for none.
  function space(name,    rest) {
    if (!match(name, /^_Z(T[VTIS]|GV|GR|TH|TW|Th[n0-9]+_|Tv[n0-9]+_n?[0-9]+_|Tc(h[n0-9]+_|v[n0-9]+_n?[0-9]+_)(h[n0-9]+_|v[n0-9]+_n?[0-9]+_))?Z?N[rVKRO]*7tessera/)) return ""
    rest = substr(name, RLENGTH + 1)
    if (!match(rest, /^[0-9]+/)) return ""
    return substr(rest, RLENGTH + 1, substr(rest, 1, RLENGTH) + 0)
  }
  function listed(text) { gsub(/^ +| +$/, "", text); gsub(/ +/, ", ", text); return text }
  # The lines this script writes begin with "=", which begins no symbol nor any line of nm or readelf.
  $1 == "=" && $2 == "reach" { reach[$3] = " "; for (i = 4; i <= NF; i++) reach[$3] = reach[$3] $i " "; known[$3] = 1; next }
  $1 == "=" && $2 == "declares" { for (i = 4; i <= NF; i++) declared[$3, $i] = 1; next }
  $1 == "=" && $2 == "opened" { for (i = 4; i <= NF; i++) opened[$3, $i] = 1; next }
  $1 == "=" && $2 == "unnoted" { unnoted[$3] = 1; next }
  $1 == "=" && $2 == "fault" { print "The link check: " substr($0, 9); failed = 1; next }
  $1 == "=" { module = $3; reading = $2; next }
  # readelf: each object of the archive, its sections (those of a COMDAT group flagged G), its symbols.
  reading == "elf" {
    if ($1 == "File:") { split("", grouped); next }
    if ($0 ~ /^ *\[ *[0-9]+\] /) {
      line = $0
      sub(/^ *\[ */, "", line)
      sub(/\]/, "", line)
      n = split(line, field, /[ \t]+/)
      if (n == 11 && field[8] ~ /G/) grouped[field[1]] = 1
      next
    }
    if ($1 ~ /^[0-9]+:$/ && $5 == "WEAK" && $7 ~ /^[0-9]+$/ && !($7 in grouped)) plain[module, $8] = 1
    next
  }
  NF < 2 { next }
  $2 == "U" || $2 == "w" || $2 == "v" { need[module, $1] = 1; next }
  $2 ~ /^[A-Zui]$/ {
    if (index(def[$1], " " module " ") == 0) def[$1] = def[$1] " " module " "
    if (space($1) == module) next
    if ($2 ~ /^[ABCDGRST]$/) outside(module, $1, "strongly")
    else if ($2 ~ /^[VW]$/) weak[module, $1] = 1
  }
  function outside(module, name, strength) {
    print "module " module " defines " name " (" strength "), outside its namespace tessera::" module ": a module defines strong and weak symbols only in its own"
    failed = 1
  }
  END {
    # A weak definition that is no vague one (readelf comes after nm for each library).
    for (key in weak) {
      if (!(key in plain)) continue
      split(key, k, SUBSEP)
      outside(k[1], k[2], "weakly")
    }
    for (key in declared) {
      split(key, k, SUBSEP)
      if (key in opened || k[1] in unnoted) continue
      print "module " k[1] " declares that it uses " k[2] ", but none of its compiles opened a header of " k[2]
      failed = 1
    }
    for (key in need) {
      split(key, k, SUBSEP)
      shown = listed(reach[k[1]])
      if (k[2] in def) {
        n = split(def[k[2]], owners, " ")
        ok = 0
        for (i = 1; i <= n; i++) if (index(reach[k[1]], " " owners[i] " ")) ok = 1
        if (!ok) {
          print "module " k[1] " calls " k[2] ", which module" (n > 1 ? "s " listed(def[k[2]]) " define" : " " listed(def[k[2]]) " defines") " (" k[1] " reaches only " shown ")"
          failed = 1
          continue
        }
      }
      m = space(k[2])
      if (!(m in known) || index(reach[k[1]], " " m " ")) continue
      print "module " k[1] " calls " k[2] ", in the namespace of module " m ", which " k[1] " does not reach" (k[2] in def ? "" : ", and no module defines it") " (" k[1] " reaches only " shown ")"
      failed = 1
    }
    exit failed
  }
' "$symbols" > "$symbols.faults"
status=$?
if [ $status -ne 0 ]; then
  echo "Calls outside the layers:" >&2
  c++filt < "$symbols.faults" >&2
  exit $status
fi
rm -f "$symbols" "$symbols.faults"
touch "$stamp"
