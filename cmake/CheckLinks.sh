#!/bin/sh
# Checks the symbols between the modules' libraries (run by the build once every library is built, whenever
# one changes):
#
#   sh CheckLinks.sh <nm> <stamp> <module>=<library>=<reach,...>=<uses,...>=<note,...> ...
#
# A module's reach is what it may use: itself, the modules of its USES and what those use in turn. Every
# definition counts, strong, weak, unique or vague (an inline function or variable, a template emitted in
# several libraries): a symbol a library needs must be defined in a module of its reach when any module
# defines it, so that a hand-written declaration of a higher module's function or inline variable is
# refused (the static libraries would link it in the program, which links every module). A module defines
# strong symbols only in its own namespace (tessera::<module>), so that none takes the place of another
# module's weak default. And every module of a module's USES has a face that one of its compiles opened (the
# notes cmake/CheckOpened.sh leaves beside each object), so that USES says what the code uses. Faults name
# the modules and the symbol; on success the stamp file is touched.
nm=$1
stamp=$2
shift 2
symbols="$stamp.symbols"
for entry; do
  IFS='=' read -r module library reach uses notes <<EOF
$entry
EOF
  echo "reach $module $reach" | tr ',' ' '
  echo "declares $module $uses" | tr ',' ' '
  opened=$(echo "$notes" | tr ',' '\n' | xargs -d '\n' cat) || exit
  echo "opened $module" $opened
  listed=$("$nm" -P "$library") || exit
  printf '%s\n' "$listed" | sed "s/^/$module /"
done > "$symbols" || exit
awk '
  $1 == "reach" { reach[$2] = " " substr($0, length($2) + 8) " "; next }
  $1 == "declares" { for (i = 3; i <= NF; i++) declared[$2, $i] = 1; next }
  $1 == "opened" { for (i = 3; i <= NF; i++) opened[$2, $i] = 1; next }
  NF < 3 { next }
  $3 == "U" || $3 == "w" || $3 == "v" { need[$1, $2] = 1; next }
  $3 ~ /^[A-Zui]$/ {
    if (index(def[$2], " " $1 " ") == 0) def[$2] = def[$2] " " $1 " "
    if ($3 !~ /^[ABCDGRST]$/) next
    # A strong definition: its name, after any special prefix (vtable, typeinfo, guard, thunk), is nested
    # in tessera::<module>.
    own = "7tessera" length($1) $1
    if (match($2, /^_Z(T[VTIS]|GV|GR|TH|TW|Th[n0-9]+_|Tv[n0-9]+_n?[0-9]+_)?Z?N[rVKRO]*/) && index(substr($2, RLENGTH + 1), own) == 1) next
    print "module " $1 " defines " $2 " (strongly), outside its namespace tessera::" $1 ": a module defines strong symbols only in its own"
    failed = 1
  }
  END {
    for (key in declared) {
      if (key in opened) continue
      split(key, k, SUBSEP)
      print "module " k[1] " declares that it uses " k[2] ", but none of its compiles opened a header of " k[2]
      failed = 1
    }
    for (key in need) {
      split(key, k, SUBSEP)
      if (!(k[2] in def)) continue
      n = split(def[k[2]], owners, " ")
      ok = 0
      for (i = 1; i <= n; i++) if (index(reach[k[1]], " " owners[i] " ")) ok = 1
      if (ok) continue
      shown = reach[k[1]]
      gsub(/^ | $/, "", shown)
      gsub(/ /, ", ", shown)
      owned = def[k[2]]
      gsub(/^ +| +$/, "", owned)
      gsub(/ +/, ", ", owned)
      print "module " k[1] " calls " k[2] ", which module" (n > 1 ? "s " owned " define" : " " owned " defines") " (" k[1] " reaches only " shown ")"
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
