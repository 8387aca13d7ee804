#!/usr/bin/env bash
# Builds a release of the assistant and its update feed: the Debian package
# pathwell_<Debian version>_amd64.deb (the version with "~" for "-": cmake/DebianVersion.cmake), its
# minisign signature, and latest.json announcing it, written side by side into the output folder.
# Upload the package to https://<site>/downloads/assistant/<version>/ and latest.json to
# https://<site>/downloads/assistant/.
#
#   scripts/release.sh --key SECRET_KEY [--pubkey PUBLIC_KEY] [--legacy] [--notes TEXT]
#                      [--build-dir DIR] [--out DIR] [-- CMAKE_ARGS...]
#
#   --key        the minisign secret key that signs the package (minisign asks for its password, if any)
#   --pubkey     the matching public key, built into the program (default: the application record's key)
#   --legacy     sign in minisign's legacy form instead of the prehashed one
#   --notes      the release notes the update dialog shows
#   --build-dir  the release build folder (default: build/release)
#   --out        where the three files go (default: <build-dir>/feed)
# The signature is checked against the key built into the program before anything is written into the
# output folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

secret_key=""
public_key=""
form=()
notes=""
build_dir="$root/build/release"
out=""
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --key) secret_key="$2"; shift 2 ;;
    --pubkey) public_key="$2"; shift 2 ;;
    --legacy) form=(-l); shift ;;
    --notes) notes="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --) shift; cmake_args=("$@"); break ;;
    *) echo "release.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$secret_key" ] || [ ! -f "$secret_key" ]; then
  echo "release.sh: --key must name a minisign secret key file" >&2
  exit 2
fi
[ -n "$out" ] || out="$build_dir/feed"
if [ -n "$public_key" ]; then
  public_key="$(cd "$(dirname "$public_key")" && pwd)/$(basename "$public_key")"
fi

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPATHWELL_TESTING=OFF \
  -DPATHWELL_UPDATE_PUBKEY_FILE="$public_key" "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" --parallel "${PATHWELL_JOBS:-4}"

config="$build_dir/generated/app-config.json"
field() { sed -n "s/^  \"$1\": \"\(.*\)\",\?$/\1/p" "$config"; }
version="$(field version)"
site="$(field siteHost)"
cmake -DVERSION="$version" -DOUT="$build_dir/debian-version" -P "$root/cmake/DebianVersion.cmake"
package="pathwell_$(cat "$build_dir/debian-version")_amd64.deb"

rm -f "$build_dir/$package"
(cd "$build_dir" && cpack -G DEB >/dev/null)
# Signed and checked aside: the output folder sees only the three files of a release the program accepts.
stage="$(mktemp -d "$build_dir/feed-stage.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
cp "$build_dir/$package" "$stage/$package"
minisign -S "${form[@]}" -s "$secret_key" -m "$stage/$package" -x "$stage/$package.minisig" \
  -t "pathwell ${version}"
if ! minisign -V -q -p "$build_dir/generated/update-key.pub" -m "$stage/$package" -x "$stage/$package.minisig"; then
  echo "release.sh: the secret key is not the pair of the public key built into the program" >&2
  exit 1
fi

VERSION="$version" NOTES="$notes" URL="https://$site/downloads/assistant/$version/$package" \
  SIGNATURE="$(base64 -w0 "$stage/$package.minisig")" PUB_DATE="$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
  python3 -c '
import json, os
manifest = {
    "version": os.environ["VERSION"],
    "notes": os.environ["NOTES"],
    "pub_date": os.environ["PUB_DATE"],
    "platforms": {"linux-x86_64": {"url": os.environ["URL"], "signature": os.environ["SIGNATURE"]}},
}
print(json.dumps(manifest, ensure_ascii=False, indent=2))' > "$stage/latest.json"

mkdir -p "$out"
mv -f "$stage/$package" "$stage/$package.minisig" "$stage/latest.json" "$out/"

echo "$out/$package"
echo "$out/$package.minisig"
echo "$out/latest.json"
