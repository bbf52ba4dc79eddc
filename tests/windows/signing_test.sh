#!/usr/bin/env bash
# scripts/package-windows --sign: both programs carry an Authenticode signature (SHA-256) that
# osslsigncode verifies against the certificate that made it, a throwaway one made here; the
# password reaches the signer from the environment only; a wrong password makes no package, and
# an unsigned package says that SmartScreen will warn players.
#
#   signing_test.sh BUILD_DIR
# BUILD_DIR is the Windows build folder the packages are made from (its programs already built).
# Wine's environment (WINEPREFIX, a running wineserver) is the caller's.
set -uo pipefail
build_dir=$(realpath "$1")
repo=$(realpath "$(dirname "$0")/../..")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

# A certificate for code signing, valid for a day, and its key in a PKCS#12 file with a password.
password="throwaway pässword $RANDOM"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Qor Throwaway Signer" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" \
  >"$work/openssl.log" 2>&1 || fail "no throwaway certificate: $(cat "$work/openssl.log")"
QOR_TEST_PFX_PASSWORD=$password openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" \
  -out "$work/signer.pfx" -passout env:QOR_TEST_PFX_PASSWORD >"$work/openssl.log" 2>&1 ||
  fail "no PKCS#12 file: $(cat "$work/openssl.log")"

package() {
  "$repo/scripts/package-windows" --build-dir "$build_dir" --out "$work/$1/QorLauncher-windows-x64.zip" \
    "${@:2}" >"$work/$1.log" 2>&1 </dev/null
}

# Signed.
QOR_SIGN_PASSWORD=$password package signed --sign "$work/signer.pfx" ||
  fail "the signed package was not made: $(cat "$work/signed.log")"
grep -q SmartScreen "$work/signed.log" && fail "a signed package warns about SmartScreen"
mkdir "$work/signed/zip"
(cd "$work/signed/zip" && cmake -E tar xf ../QorLauncher-windows-x64.zip) || fail "cannot open the signed zip"
for program in "$work/signed/QorLauncher.exe" "$work/signed/zip/QorLauncher.exe" "$work/signed/zip/qor-patch.exe"; do
  osslsigncode verify -CAfile "$work/cert.pem" -in "$program" >"$work/verify.log" 2>&1 ||
    fail "$program: $(cat "$work/verify.log")"
  grep -q 'Qor Throwaway Signer' "$work/verify.log" || fail "$program is not signed by the throwaway signer"
  grep -qi 'sha256' "$work/verify.log" || fail "$program is not signed with SHA-256: $(cat "$work/verify.log")"
done
grep -q -- "$password" "$work/signed.log" && fail "the password is in the packaging's output"
# The signature lies in the file's certificate table: the signed launcher still loads.
timeout 120 wine "$work/signed/QorLauncher.exe" --help >/dev/null 2>&1 </dev/null
status=$?
[[ $status == 2 ]] || fail "the signed QorLauncher.exe --help ended with $status"

# Against another certificate, the signature does not verify: the check above means something.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Someone Else" -keyout "$work/other.key" \
  -out "$work/other.pem" >/dev/null 2>&1 || fail "no second certificate"
osslsigncode verify -CAfile "$work/other.pem" -in "$work/signed/QorLauncher.exe" >/dev/null 2>&1 &&
  fail "the signature verifies against a certificate that did not make it"

# A wrong password: no package, and nothing left under the package's names.
QOR_SIGN_PASSWORD="not $password" package wrong --sign "$work/signer.pfx" &&
  fail "a wrong password made a package"
[[ -e $work/wrong/QorLauncher.exe || -e $work/wrong/QorLauncher-windows-x64.zip ]] &&
  fail "a failed signing left a package behind"
# No password given at all: refused before anything is built.
env -u QOR_SIGN_PASSWORD "$repo/scripts/package-windows" --build-dir "$build_dir" \
  --out "$work/none/QorLauncher-windows-x64.zip" --sign "$work/signer.pfx" >"$work/none.log" 2>&1 &&
  fail "signing without QOR_SIGN_PASSWORD made a package"
grep -q QOR_SIGN_PASSWORD "$work/none.log" || fail "the refusal does not name QOR_SIGN_PASSWORD"

# Unsigned: the programs carry no signature, and the script says what players will meet.
package unsigned || fail "the unsigned package was not made: $(cat "$work/unsigned.log")"
grep -q 'SmartScreen will warn' "$work/unsigned.log" || fail "an unsigned package does not warn"
osslsigncode verify -CAfile "$work/cert.pem" -in "$work/unsigned/QorLauncher.exe" >/dev/null 2>&1 &&
  fail "the unsigned QorLauncher.exe verifies"
echo "both programs are signed with SHA-256 and verify against the signer; a wrong password makes" \
  "no package; an unsigned one warns"
