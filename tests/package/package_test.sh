#!/usr/bin/env bash
# The release as a maker makes it: scripts/release.sh builds the release program, packages it and signs
# it with the test build's key pair; the package must hold what an installation under /usr needs, carry
# the record's version and its dependencies, contain none of the test builds' seams, and pass Debian's
# own checks (lintian with no error, desktop-file-validate with nothing to say); the feed it writes must
# take the update engines all the way to the hand-over, in both signature forms.
set -euo pipefail
: "${PATHWELL_SOURCE_DIR:?}" "${RELEASE_BUILD_DIR:?}" "${RELEASE_FEED:?}" "${TEST_PUBLIC_KEY:?}" "${TEST_SECRET_KEY:?}"
: "${FEED_TEST:?}"

fail() { echo "FAIL: $*" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

version="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$PATHWELL_SOURCE_DIR/app/app.json")"
# The package's own version is the Debian form of the record's ("~" for "-").
cmake -DVERSION="$version" -DOUT="$work/debian-version" -P "$PATHWELL_SOURCE_DIR/cmake/DebianVersion.cmake"
debian_version="$(cat "$work/debian-version")"
package="pathwell_${debian_version}_amd64.deb"

# The feed stays for the update road, in both forms.
rm -rf "$RELEASE_FEED"
for form in prehashed legacy; do
  out="$RELEASE_FEED/$form"
  args=(--key "$TEST_SECRET_KEY" --pubkey "$TEST_PUBLIC_KEY" --build-dir "$RELEASE_BUILD_DIR" --out "$out"
        --notes "修复若干问题")
  [ "$form" = legacy ] && args+=(--legacy)
  bash "$PATHWELL_SOURCE_DIR/scripts/release.sh" "${args[@]}" >"$work/release.log" 2>&1 \
    || { cat "$work/release.log" >&2; fail "release.sh ($form)"; }
  for f in "$package" "$package.minisig" latest.json; do
    [ -f "$out/$f" ] || fail "release.sh wrote no $f"
  done
  # The signature form asked for: "ED" begins a prehashed signature, "Ed" a legacy one.
  algorithm="$(sed -n 2p "$out/$package.minisig" | base64 -d | head -c2)"
  case "$form:$algorithm" in
    prehashed:ED|legacy:Ed) ;;
    *) fail "signature of the $form form begins $algorithm" ;;
  esac
  PATHWELL_RELEASE_FEED="$out" "$FEED_TEST" >"$work/feed.log" 2>&1 \
    || { cat "$work/feed.log" >&2; fail "the $form feed did not reach the hand-over"; }
done

deb="$RELEASE_FEED/prehashed/$package"
info="$(dpkg-deb --info "$deb")"
contents="$(dpkg-deb --contents "$deb")"
field() { sed -n "s/^ $1: //p" <<<"$info"; }
[ "$(field Package)" = pathwell ] || fail "package name: $(field Package)"
[ "$(field Version)" = "$debian_version" ] || fail "version $(field Version), the record says $version"
[ "$(field Architecture)" = amd64 ] || fail "architecture $(field Architecture)"
depends="$(field Depends)"
for library in libc6 libstdc++6 libcurl4 libsodium23 libarchive13 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 \
               libglib2.0-0; do
  grep -q "\b$library\b" <<<"$depends" || fail "no dependency on $library: $depends"
done
grep -q '^ Recommends: packagekit$' <<<"$info" || fail "PackageKit not recommended"

helper=./usr/libexec/pathwell/pathwell-update-helper
for path in ./usr/bin/pathwell "$helper" ./usr/share/applications/pathwell.desktop \
            ./usr/share/icons/hicolor/32x32/apps/pathwell.png ./usr/share/icons/hicolor/128x128/apps/pathwell.png \
            ./usr/share/icons/hicolor/256x256/apps/pathwell.png ./usr/share/doc/pathwell/copyright \
            ./usr/share/doc/pathwell/changelog.gz; do
  grep -q " $path\$" <<<"$contents" || fail "$path is not in the package"
done
for program in ./usr/bin/pathwell "$helper"; do
  grep -q "^-rwxr-xr-x root/root .* $program\$" <<<"$contents" || fail "$program is not an executable of root"
done
# The helper is internal: nothing but the program is on PATH.
[ "$(grep -c ' \./usr/bin/.' <<<"$contents")" = 1 ] || fail "more than the program in /usr/bin: $contents"
if grep -v ' \./$' <<<"$contents" | grep -v ' \./usr/' >/dev/null; then
  fail "files outside /usr: $(grep -v ' \./usr/' <<<"$contents")"
fi

# No test seam in what a maker ships: neither in the packaged programs nor in the release libraries of the
# modules.
dpkg-deb -x "$deb" "$work/root"

# Debian's checks: lintian reports no error (its warnings, a missing manual page for one, are allowed) and
# the desktop entry is valid without even a hint. The changelog names the version.
if ! lintian --fail-on error "$deb" >"$work/lintian" 2>&1 || grep -q '^E:' "$work/lintian"; then
  cat "$work/lintian" >&2
  fail "lintian reports errors"
fi
validation="$(desktop-file-validate "$work/root/usr/share/applications/pathwell.desktop" 2>&1)" \
  || fail "desktop-file-validate failed: $validation"
[ -z "$validation" ] || fail "desktop-file-validate: $validation"
zcat "$work/root/usr/share/doc/pathwell/changelog.gz" | head -n1 | grep -qF "pathwell ($debian_version)" \
  || fail "the changelog does not name $debian_version"
# (strings goes to a file first: "grep -q" ending a pipe early would fail it under pipefail.)
for binary in "$work/root/usr/bin/pathwell" "$work/root/$helper" \
              "$RELEASE_BUILD_DIR"/libtessera_*.a "$RELEASE_BUILD_DIR/src/tessera/shell/libtessera_shell.a"; do
  strings "$binary" >"$work/strings"
  if grep -q PATHWELL_TEST_ "$work/strings"; then
    fail "$binary names a test seam: $(grep PATHWELL_TEST_ "$work/strings" | sort -u | tr '\n' ' ')"
  fi
done
# The program carries the key the package was signed for.
key_text="$(base64 -w0 "$RELEASE_BUILD_DIR/generated/update-key.pub")"
[ "$(tail -n1 "$TEST_PUBLIC_KEY")" = "$(tail -n1 "$RELEASE_BUILD_DIR/generated/update-key.pub")" ] \
  || fail "the release build does not carry the given public key"
strings "$work/root/usr/bin/pathwell" >"$work/strings"
grep -qF "$key_text" "$work/strings" || fail "the program does not carry its update key"
echo "package test passed: $deb"
