#!/bin/sh
# The include wall, judged from what the compiler opened: the compiler launcher of every module and program
# (cmake/Modules.cmake sets it, before any launcher of the build's own, such as ccache, and the configuration
# stops when a target that compiles a file of src/ has another).
#
#   sh CheckOpened.sh <layers folder> <unit> <command...>
#
# Runs the command (a compile that writes its dependency record with -MF), then reads the record: every file
# the compile opened, precompiled headers too (their own compile is judged as their target's; with gcc,
# -fpch-deps lists what a precompiled header holds in the record of each compile that reads it). A flag that
# leaves headers out of the record (-MMD, -MM, and those passed on with -Wp or -Xpreprocessor; gcc lets
# -MMD win over the build's -MD in any order) fails the compile before it runs. Each path must resolve, and
# each project file (under the folders the rules judge: src/ and the generated headers) must be the unit's
# own or a header of a face in its reach; otherwise the object is removed and the compile fails naming the
# unit, the object (from the build folder, whatever folder the generator compiles in) and the file. The unit
# is <unit> (a module or program, whose rules cmake/Modules.cmake writes to <layers folder>/<unit>.walls),
# but for a file of another module compiled into a program: that file is judged as its module's. The rules
# file and this script are added to the record, so a change to either compiles the unit again; the modules
# whose faces the compile opened are noted beside the object (<object>.uses), for cmake/CheckLinks.sh.
#
# A compile costs the judge four processes (two awk, xargs, realpath); everything else is the shell's own.
layers=$1
unit=$2
shift 2
rules="$layers/$unit.walls"
kind=
flags=
builds=
judge=
if [ -f "$rules" ]; then
  while read -r key value; do
    case $key in
      kind) kind=$value ;;
      flags) flags=$value ;;
      build) builds="$builds$value
" ;;
      judge) judge=$value ;;
    esac
  done < "$rules"
fi

record=
object=
source=
previous=
dropping=
for argument; do
  case $previous in
    -MF) record=$argument ;;
    -o) object=$argument ;;
    -c) source=$argument ;;
    -Xpreprocessor)
      case $argument in -MMD | -MM) dropping="-Xpreprocessor $argument" ;; esac ;;
  esac
  case $argument in
    -MMD | -MM | --write-user-dependencies | --user-dependencies | -Wp,-MMD | -Wp,-MMD,* | -Wp,-MM | -Wp,-MM,* | \
      -Wp,*,-MMD | -Wp,*,-MMD,* | -Wp,*,-MM | -Wp,*,-MM,*)
      dropping=$argument ;;
    @*)
      # A response file's words, as far as a flag alone on its line or between blanks goes.
      if [ -f "${argument#@}" ]; then
        while read -r line; do
          case " $line " in
            *" -MMD "* | *" -MM "* | *" -Wp,-MM"* | *" -Wp,"*",-MM"*) dropping="$argument: $line" ;;
          esac
        done < "${argument#@}"
      fi ;;
  esac
  previous=$argument
done

# The object as the build folder names it, whichever folder the generator compiles in.
case $object in
  /*) shown=$object ;;
  *) shown="$PWD/$object" ;;
esac
while :; do
  case $shown in
    */./*) shown="${shown%%/./*}/${shown#*/./}" ;;
    *) break ;;
  esac
done
while read -r build; do
  [ -n "$build" ] || continue
  case $shown in
    "$build"*)
      shown=${shown#"$build"}
      break ;;
  esac
done <<EOF
$builds
EOF

fail() {
  echo "$*" >&2
  rm -f "$object" "$object.uses"
  exit 1
}
[ -n "$kind" ] || fail "The include wall: no rules for $unit in $layers (configure the build again)"
[ -z "$dropping" ] ||
  fail "The include wall: $kind $unit, object $shown: the flags hold $dropping, which leaves every header found in" \
    "a system folder out of the dependency record the wall is judged from: the build writes the whole record" \
    "(-MD), and gcc lets -MMD win over -MD in any order"

# shellcheck disable=SC2086 # the flags are words of their own
"$@" $flags || exit
[ -n "$record" ] && [ -f "$record" ] ||
  fail "The include wall: $kind $unit, object $shown: the compile wrote no dependency record (-MF), which the wall is judged from"

# The record's paths, one a line ("target: path path \" with "\ " for a blank, "\#" for "#" and "$$" for "$"
# in a path), the source first, each resolved: links and ".." parts followed to the real file. A path that
# does not resolve comes out as realpath's complaint, which begins with no "/".
RECORD=$record SOURCE=$source awk '
  BEGIN { print ENVIRON["SOURCE"] }
  {
    sub(/\\$/, "")
    gsub(/\\ /, "\001"); gsub(/\\#/, "#"); gsub(/\$\$/, "$")
    n = split($0, words, /[ \t]+/)
    for (i = 1; i <= n; i++) {
      if (words[i] == "" || words[i] ~ /:$/) continue
      gsub(/\001/, " ", words[i])
      print words[i]
    }
  }
' "$record" | xargs -d '\n' realpath -e -- 2>&1 |
  LAYERS=$layers UNIT=$unit OBJECT=$object SHOWN=$shown RECORD=$record JUDGE=$judge awk '
  # A rules line is "<key> <value>", a face "face <module> <path>"; a path is the rest of its line, blanks
  # and all. Lists of paths are kept apart by SUBSEP, which no path holds.
  function joined(list, value) { return list == "" ? value : list SUBSEP value }
  function load(name,    file, line, key, value, module) {
    file = ENVIRON["LAYERS"] "/" name ".walls"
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
  # A blank in a path is written "\ " in the record, as the compiler writes it.
  function escaped(path) { gsub(/ /, "\\ ", path); return path }
  BEGIN {
    unit = ENVIRON["UNIT"]
    if (!load(unit)) { print "The include wall: no rules for " unit " in " ENVIRON["LAYERS"] > "/dev/stderr"; failed = 1; exit }
  }
  !/^\// { unresolved = unresolved (unresolved == "" ? "" : "; ") $0; next }
  unresolved != "" { next }
  !started {
    started = 1
    m = owner($0)
    if (m != "" && m != unit && load(m) && kind[m] == "module" && mine(m, $0)) unit = m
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
    print "The include wall: " kind[unit] " " unit ", object " ENVIRON["SHOWN"] ": opened " shown($0) ": " why > "/dev/stderr"
    failed = 1
  }
  END {
    if (failed) exit 1
    if (unresolved != "") {
      print "The include wall: " kind[unit] " " unit ", object " ENVIRON["SHOWN"] ": the compile opened a path that does not resolve: " unresolved > "/dev/stderr"
      exit 1
    }
    if (!started) { print "The include wall: " unit ", object " ENVIRON["SHOWN"] ": no source to judge" > "/dev/stderr"; exit 1 }
    # The rules and the judge are inputs of every object judged by them. The modules whose faces the compile
    # opened are noted beside the object.
    print escaped(ENVIRON["OBJECT"]) ": " escaped(ENVIRON["LAYERS"] "/" unit ".walls") " " escaped(ENVIRON["JUDGE"]) >> ENVIRON["RECORD"]
    for (m in used) list = list " " m
    print "uses" list > (ENVIRON["OBJECT"] ".uses")
  }
' || fail "Includes outside the layers: each header named is out of its unit's reach"
