#!/usr/bin/env bash
# Checks every DLL the Windows programs import: each is a DLL every Windows 7 to 11 system has.
# Nothing ships beside the programs: a DLL of the build machine's toolchain (libstdc++-6.dll,
# libwinpthread-1.dll), a library's own DLL (libgcrypt-20.dll) or the web view's loader
# (WebView2Loader.dll) is an error, since a player's copy of the exe alone would not start.
#
#   dll_imports.sh OBJDUMP PROGRAM.exe...
set -uo pipefail
objdump=$1
shift

# Names as Windows compares them: without regard to case.
system_dlls=" advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll dwmapi.dll gdi32.dll
  iphlpapi.dll kernel32.dll msvcrt.dll ntdll.dll ole32.dll oleaut32.dll secur32.dll
  setupapi.dll shell32.dll shlwapi.dll user32.dll userenv.dll uxtheme.dll version.dll
  winhttp.dll ws2_32.dll "
system_dlls=${system_dlls//$'\n'/ }

failures=0
for program in "$@"; do
  names=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
  if [[ -z $names ]]; then
    echo "FAIL: $(basename "$program") has no import table objdump can read"
    failures=$((failures + 1))
  fi
  while read -r name; do
    [[ -z $name ]] && continue
    if [[ $system_dlls != *" ${name,,} "* ]]; then
      echo "FAIL: $(basename "$program") imports $name, which is not a system DLL"
      failures=$((failures + 1))
    fi
  done <<<"$names"
done
if ((failures > 0)); then exit 1; fi
echo "every import of $# programs is a system DLL"
