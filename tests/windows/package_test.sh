#!/usr/bin/env bash
# The Windows release packages as players and operators receive them: the player's
# QorLauncher.exe imports only system DLLs and, copied alone into an empty folder, starts under
# Wine; the operators' zip holds exactly the files it should, the same launcher, and a relink kit
# that links both programs again; and the qor-patch.exe taken from it installs a client from the
# development operator (native, on loopback) under Wine.
#
#   package_test.sh ZIP OBJDUMP DEVSERVER
# The player's QorLauncher.exe lies beside ZIP, as scripts/package-windows writes it. Wine's
# environment (WINEPREFIX, a running wineserver) is the caller's.
set -uo pipefail
zip=$(realpath "$1") objdump=$2 devserver=$(realpath "$3")
player_exe=$(dirname "$zip")/QorLauncher.exe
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

# The files at the zip's root, then the relink kit's script and the names of the objects it links.
expected="LEIA-ME.txt LGPL-2.1.txt QorLauncher.exe WebView2Loader-LICENSE.txt"
expected+=" libgcrypt-COPYRIGHT.txt libgpg-error-COPYRIGHT.txt qor-patch.exe relink/relink.sh"
found=$(cd "$work/zip" && find . -type f ! -path './relink/objects/*' -printf '%P\n' | LC_ALL=C sort |
  tr '\n' ' ')
[[ ${found% } == "$expected" ]] || fail "the zip holds '${found% }', not '$expected'"
linked=$(grep -o 'objects/[^ ]*' "$work/zip/relink/relink.sh" | LC_ALL=C sort -u | tr '\n' ' ')
kit=$(cd "$work/zip/relink" && find objects -type f | LC_ALL=C sort | tr '\n' ' ')
[[ -n $kit && $kit == "$linked" ]] || fail "the relink kit holds '$kit' but links '$linked'"
grep -q 'GNU LESSER GENERAL PUBLIC LICENSE' "$work/zip/LGPL-2.1.txt" || fail "LGPL-2.1.txt is not the LGPL"
grep -q 'relink' "$work/zip/LEIA-ME.txt" || fail "LEIA-ME.txt does not say how to relink"

[[ -f $player_exe ]] || fail "no player's QorLauncher.exe beside the zip"
cmp -s "$player_exe" "$work/zip/QorLauncher.exe" || fail "the zip's QorLauncher.exe is not the player's"
bash "$here/dll_imports.sh" "$objdump" "$player_exe" "$work/zip/qor-patch.exe" ||
  fail "a shipped program imports a DLL that is not the system's"

# The player's exe alone in an empty folder, as downloaded: it loads and answers --help.
mkdir -p "$work/João/Downloads"
cp "$player_exe" "$work/João/Downloads/"
(cd "$work/João/Downloads" && timeout 120 wine ./QorLauncher.exe --help \
  >"$work/help.out" 2>"$work/help.err" </dev/null)
status=$?
[[ $status == 2 ]] || fail "QorLauncher.exe alone --help ended with $status: $(cat "$work/help.err")"
grep -q '^usage: QorLauncher.exe' "$work/help.out" || fail "no usage from QorLauncher.exe alone: $(cat "$work/help.out")"
[[ $(ls -A "$work/João/Downloads") == QorLauncher.exe ]] || fail "--help left files beside the exe"

# The relink kit links both programs again (with the build machine's libgcrypt, as an operator
# would with another), and what it links is a launcher with only system DLLs that runs.
(cd "$work/zip/relink" && timeout 600 sh relink.sh >"$work/relink.log" 2>&1) ||
  fail "the relink kit does not link: $(cat "$work/relink.log")"
bash "$here/dll_imports.sh" "$objdump" "$work/zip/relink/QorLauncher.exe" "$work/zip/relink/qor-patch.exe" ||
  fail "a relinked program imports a DLL that is not the system's"
timeout 120 wine "$work/zip/relink/QorLauncher.exe" --help >/dev/null 2>&1 </dev/null
status=$?
[[ $status == 2 ]] || fail "the relinked QorLauncher.exe --help ended with $status"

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
echo "the player's QorLauncher.exe imports only system DLLs and starts alone; the operators' zip" \
  "holds its files and a relink kit that links; its qor-patch.exe installs"
