#!/bin/sh
# The include wall, judged from what the compiler opened: the compiler launcher of every module and program
# (cmake/Modules.cmake sets it, before any launcher of the build's own, such as ccache).
#
#   sh CheckOpened.sh <layers folder> <unit> <command...>
#
# Runs the command (a compile that writes its dependency record with -MF), then reads the record: every file
# the compile opened, precompiled headers too (their own compile is judged as their target's). Each path must
# resolve, and each project file (under the folders the rules judge: src/ and the generated headers) must be
# the unit's own or a header of a face in its reach; otherwise the object is removed and the compile fails
# naming the unit, the object and the file. The unit is <unit> (a module or program, whose rules cmake/
# Modules.cmake writes to <layers folder>/<unit>.walls), but for a file of another module compiled into a
# program: that file is judged as its module's. The rules file and this script are added to the record, so a
# change to either compiles the unit again.
layers=$1
unit=$2
shift 2
"$@" || exit
record=
object=
source=
previous=
for argument; do
  case $previous in
    -MF) record=$argument ;;
    -o) object=$argument ;;
    -c) source=$argument ;;
  esac
  previous=$argument
done
fail() {
  echo "$*" >&2
  rm -f "$object" "$object.uses"
  exit 1
}
[ -n "$record" ] && [ -f "$record" ] ||
  fail "The include wall of $unit: the compile of $object wrote no dependency record (-MF), which the wall is judged from"

# The record's paths, one a line: "target: path path \" with "\ " for a space in a path.
opened=$(sed -e 's/\\$//' -e 's/\\ /\x01/g' "$record" | tr ' \t' '\n\n' | sed -e '/^$/d' -e '/:$/d' | tr '\001' ' ')
resolved=$(printf '%s\n' "$source" "$opened" | xargs -d '\n' realpath -e -- 2>&1) ||
  fail "The include wall of $unit: $object: the compile opened a path that does not resolve: $resolved"

judged=$(printf '%s\n' "$resolved" | awk -v layers="$layers" -v unit="$unit" -v object="$object" '
  # A rules line is "<key> <value>", a face "face <module> <path>"; a path is the rest of its line, blanks
  # and all. Lists of paths are kept apart by SUBSEP, which no path holds.
  function joined(list, value) { return list == "" ? value : list SUBSEP value }
  function load(name,    file, line, key, value, module) {
    file = layers "/" name ".walls"
    if ((getline line < file) <= 0) return 0
    do {
      key = line; sub(/ .*/, "", key)
      value = substr(line, length(key) + 2)
      if (key == "own" || key == "apart") rule[name, key] = joined(rule[name, key], value)
      else if (key == "face") { module = value; sub(/ .*/, "", module); face[name, substr(value, length(module) + 2)] = module }
      else if (key == "uses") uses[name] = value
      else if (key == "kind") kind[name] = value
      else if (key == "root" || key == "judged" || key == "common" || key == "shown") global[key] = joined(global[key], value)
    } while ((getline line < file) > 0)
    close(file)
    return 1
  }
  # Whether PATH lies under one of the folders (each ending in "/") or is one of the files of LIST.
  function under(path, list,    n, i, p) {
    n = split(list, p, SUBSEP)
    for (i = 1; i <= n; i++)
      if (path == p[i] || (substr(p[i], length(p[i])) == "/" && index(path, p[i]) == 1)) return 1
    return 0
  }
  function mine(name, path) {
    return under(path, rule[name, "own"]) && !under(path, rule[name, "apart"])
  }
  # The module a file of src/tessera/ or of the generated headers belongs to ("" for none).
  function owner(path,    n, i, p, rest) {
    n = split(global["root"], p, SUBSEP)
    for (i = 1; i <= n; i++)
      if (index(path, p[i]) == 1) { rest = substr(path, length(p[i]) + 1); sub(/\/.*/, "", rest); return rest }
    return ""
  }
  function shown(path,    n, i, p) {
    n = split(global["shown"], p, SUBSEP)
    for (i = 1; i <= n; i++) if (index(path, p[i]) == 1) return substr(path, length(p[i]) + 1)
    return path
  }
  NR == 1 {
    if (!load(unit)) { print "The include wall: no rules for " unit " in " layers > "/dev/stderr"; failed = 1; exit }
    m = owner($0)
    if (m != "" && m != unit && load(m) && kind[m] == "module" && mine(m, $0)) unit = m
    print layers "/" unit ".walls"
    next
  }
  {
    if ((unit, $0) in face) used[face[unit, $0]] = 1
    if (under($0, global["common"]) || !under($0, global["judged"]) || mine(unit, $0) || (unit, $0) in face) next
    m = owner($0)
    why = "a file of no module"
    if (m == unit) why = "a file of its own folder that is not its own (a program apart)"
    else if (m != "" && index(" " uses[unit] " ", " " m " ")) why = "a header of module " m " outside its face"
    else if (m != "") why = "a header of module " m ", which " unit " does not use (" unit " uses " (uses[unit] == "" ? "no other module" : "only " uses[unit]) ")"
    print "The include wall: " kind[unit] " " unit ", object " object ": opened " shown($0) ": " why > "/dev/stderr"
    failed = 1
  }
  END {
    for (m in used) list = list " " m
    print "uses" list
    exit failed
  }
') || fail "Includes outside the layers: each header named is out of its unit's reach"

# The rules and the judge are inputs of every object judged by them. The modules whose faces the compile
# opened are noted beside the object, for the check that every module a unit declares it uses is used.
# A blank in a path is written "\ ", as the compiler writes it.
escaped() { printf '%s' "$1" | sed 's/ /\\ /g'; }
printf '%s: %s %s\n' "$(escaped "$object")" "$(escaped "$(printf '%s\n' "$judged" | sed -n 1p)")" \
  "$(escaped "$(realpath -- "$0")")" >> "$record"
printf '%s\n' "$judged" | sed -n 2p > "$object.uses"
