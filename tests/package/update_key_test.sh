#!/usr/bin/env bash
# PATHWELL_UPDATE_PUBKEY_FILE at configure time: a minisign public-key file becomes the 152-character text
# of the program and the application configuration; anything else stops the configuration; without it a
# build takes the application record's key.
set -euo pipefail
: "${PATHWELL_SOURCE_DIR:?}"
fail() { echo "FAIL: $*" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
build="$work/build"

configure() {  # key file (empty: none)
  cmake -S "$PATHWELL_SOURCE_DIR" -B "$build" -G Ninja -DPATHWELL_TESTING=OFF -DPATHWELL_BUILD_SHELL=OFF \
    -DPATHWELL_BUILD_UI=OFF -DPATHWELL_UPDATE_PUBKEY_FILE="$1" >"$work/configure.log" 2>&1
}
built_in_key() { sed -n 's/.*kUpdatePublicKey = "\(.*\)";/\1/p' "$build/generated/tessera/build_config.h"; }

# The record's key when no file is given.
configure "" || { cat "$work/configure.log" >&2; fail "configure without a key file"; }
record_key="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["updater"]["pubkey"])' \
  "$PATHWELL_SOURCE_DIR/app/app.json")"
[ "$(built_in_key)" = "$record_key" ] || fail "the record's key is not the built-in one"

# A key made by minisign.
minisign -G -W -p "$work/maker.pub" -s "$work/maker.key" </dev/null >/dev/null
configure "$work/maker.pub" || { cat "$work/configure.log" >&2; fail "configure with minisign's key"; }
key="$(built_in_key)"
[ "${#key}" -eq 152 ] || fail "built-in key of ${#key} characters"
[ "$(base64 -d <<<"$key" | tail -n1)" = "$(tail -n1 "$work/maker.pub")" ] || fail "not the maker's key line"

# A key id whose last byte is below 0x10: minisign writes its hexadecimal without the leading zero, the
# build writes all 16 digits.
key_line="$(printf 'Ed\x11\x22\x33\x44\x55\x66\x77\x08%032d' 0 | base64 -w0)"
printf 'untrusted comment: minisign public key 877665544332211\n%s\n' "$key_line" >"$work/short-id.pub"
configure "$work/short-id.pub" || { cat "$work/configure.log" >&2; fail "configure with a short key id"; }
key="$(built_in_key)"
[ "${#key}" -eq 152 ] || fail "built-in key of ${#key} characters for a short key id"
[ "$(base64 -d <<<"$key")" = "$(printf 'untrusted comment: minisign public key 0877665544332211\n%s' "$key_line")" ] \
  || fail "short key id not written out: $(base64 -d <<<"$key" | head -n1)"

# What is not a public-key file.
printf '' >"$work/empty.pub"
head -n1 "$work/maker.pub" >"$work/one-line.pub"
sed 's/$/\r/' "$work/maker.pub" >"$work/crlf.pub"
printf 'untrusted comment: x\n%s\n' "$(printf 'Ex%040d' 0 | base64 -w0)" >"$work/not-ed.pub"
printf 'untrusted comment: x\n%s\n' "$(printf 'Ed%039d' 0 | base64 -w0)" >"$work/short.pub"
printf 'comment: x\n%s\n' "$(tail -n1 "$work/maker.pub")" >"$work/no-comment.pub"
for bad in empty one-line crlf not-ed short no-comment maker.key missing; do
  file="$work/$bad.pub"
  [ "$bad" = maker.key ] && file="$work/maker.key"
  if configure "$file"; then fail "$bad was taken as a public key"; fi
  grep -q "is not a minisign public-key file\|Cannot find\|does not exist\|No such file" "$work/configure.log" \
    || { cat "$work/configure.log" >&2; fail "$bad: no reason given"; }
done
echo "update key setting test passed"
