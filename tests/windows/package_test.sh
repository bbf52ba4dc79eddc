#!/usr/bin/env bash
# The Windows release package as a player receives it: the zip holds exactly the files it
# should, every DLL its programs import is a system DLL or lies in the zip, and the qor-patch.exe
# taken from it installs a client from the development operator (native, on loopback) under Wine.
#
#   package_test.sh ZIP OBJDUMP DEVSERVER
# Wine's environment (WINEPREFIX, a running wineserver) is the caller's.
set -uo pipefail
zip=$(realpath "$1") objdump=$2 devserver=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

mkdir -p "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$zip") || fail "cannot open $zip"

expected="LEIA-ME.txt QorLauncher.exe WebView2Loader-LICENSE.txt WebView2Loader.dll libgcrypt-20.dll libgpg-error-0.dll qor-patch.exe"
found=$(cd "$work/zip" && find . -type f -printf '%P\n' | LC_ALL=C sort | tr '\n' ' ')
[[ ${found% } == "$expected" ]] || fail "the zip holds '${found% }', not '$expected'"

bash "$here/dll_imports.sh" "$objdump" "$work/zip/QorLauncher.exe" "$work/zip/qor-patch.exe" ||
  fail "a program in the zip imports a DLL a player would not have"

# A small client with an accented name, served by the development operator.
mkdir -p "$work/client/música" "$work/player"
printf 'veyl\n' >"$work/client/Veyl.exe"
head -c 300000 /dev/urandom >"$work/client/música/canção.dat"
"$devserver" --client "$work/client" --api-port 0 --login-port 0 --game-port 0 \
  >"$work/devserver.out" 2>"$work/devserver.err" </dev/null &
server_pid=$!
api=
for _ in $(seq 100); do
  api=$(sed -nE '1s/.*"api":"([^"]+)".*/\1/p' "$work/devserver.out")
  [[ -n $api ]] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n $api ]] || fail "the development operator did not start: $(cat "$work/devserver.err")"

last=$(timeout 300 wine "$work/zip/qor-patch.exe" --root "$work/player" --api "$api/" \
  --progress none 2>"$work/patch.err" </dev/null | tail -n 1)
[[ $last == *'"ok":true'* ]] || fail "qor-patch.exe from the zip: $last $(cat "$work/patch.err")"
for file in Veyl.exe "música/canção.dat"; do
  cmp -s "$work/client/$file" "$work/player/$file" || fail "$file was not installed as published"
done
echo "the package holds its seven files, imports only what it ships, and its qor-patch.exe installs"
