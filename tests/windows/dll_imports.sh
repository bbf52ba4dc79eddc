#!/usr/bin/env bash
# Checks every DLL the Windows programs import, and what those DLLs import in turn: each is a
# DLL every Windows 7 to 11 system has, or one we ship, and then it lies beside the program.
# A DLL of the build machine's toolchain (libstdc++-6.dll, libwinpthread-1.dll) or one a player
# would have to find elsewhere is an error: on a player's machine the program would not start.
#
#   dll_imports.sh OBJDUMP PROGRAM.exe...
set -uo pipefail
objdump=$1
shift

# Names as Windows compares them: without regard to case.
system_dlls=(
  advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll dwmapi.dll gdi32.dll
  iphlpapi.dll kernel32.dll msvcrt.dll ntdll.dll ole32.dll oleaut32.dll secur32.dll
  setupapi.dll shell32.dll shlwapi.dll user32.dll userenv.dll uxtheme.dll version.dll
  winhttp.dll ws2_32.dll
)
shipped_dlls=(
  libgcrypt-20.dll libgpg-error-0.dll webview2loader.dll
)

contains() {
  local wanted=$1
  shift
  for item in "$@"; do [[ $item == "$wanted" ]] && return 0; done
  return 1
}

failures=0
check() {
  local file=$1 folder=$2 seen=$3
  local name lower
  while read -r name; do
    lower=${name,,}
    if contains "$lower" "${system_dlls[@]}"; then continue; fi
    if ! contains "$lower" "${shipped_dlls[@]}"; then
      echo "FAIL: $(basename "$file") imports $name, which is neither a system DLL nor one we ship"
      failures=$((failures + 1))
      continue
    fi
    local beside
    beside=$(find "$folder" -maxdepth 1 -iname "$name" -print -quit)
    if [[ -z $beside ]]; then
      echo "FAIL: $(basename "$file") imports $name, which is not beside it in $folder"
      failures=$((failures + 1))
      continue
    fi
    if [[ " $seen " != *" $lower "* ]]; then check "$beside" "$folder" "$seen $lower"; fi
  done < <("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
}

for program in "$@"; do
  check "$program" "$(dirname "$program")" ""
done
if ((failures > 0)); then exit 1; fi
echo "every import of $# programs is a system DLL or shipped beside them"
