#!/usr/bin/env bash
# Builds the Windows preset (build/windows) and proves it under wine: the program's
# form (GUI subsystem, system DLLs only), the unit and end-to-end tests through ctest,
# and the message box of a failed start in German and English under Xvfb, read from the
# box itself. Uses its own wine prefix and a persistent wineserver, both stopped again.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/windows-deps.sh
jobs="${KBO_JOBS:-$(nproc)}"
build=build/windows

cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

# The launcher is a GUI program that imports only DLLs every Windows has.
exe="$build/KeltoBrimleOskavane.exe"
objdump=x86_64-w64-mingw32-objdump
headers=$("$objdump" -p "$exe")
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || { echo "$exe is not a GUI program" >&2; exit 1; }
system_dlls='^(kernel32|user32|advapi32|bcrypt|crypt32|ws2_32|shell32|ntdll|msvcrt|secur32|gdi32)\.dll$'
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
for dll in $imports; do
  echo "${dll,,}" | grep -Eq "$system_dlls" || { echo "$exe imports $dll" >&2; exit 1; }
done
echo "$exe: GUI subsystem; imports $(echo $imports | tr '\n' ' ')"

export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko installers: nothing here needs .NET or a browser engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
xvfb_pid=""
stop() {
  wineserver -k 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap stop EXIT
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1 || true
wineserver -p 2>/dev/null || true
# The first program of a wine session starts wine's own services, which inherit its
# output; started here, they never hold a test's output open.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

tests_ok=true
ctest --preset windows -j "$jobs" || tests_ok=false

# The message box of a failed start (an installation folder without install.json),
# in both languages chosen by language.txt.
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
work=$(mktemp -d)
trap 'stop; rm -rf "$work"' EXIT
reader="$build/tests/kbo_message_box_text.exe"
# check_box LANG EXPECTED: the box shows the caption and EXPECTED, and the launcher ends
# with 1 once it is closed. EXPECTED "=log" stands for the report line of launcher.log.
check_box() {
  local lang="$1" expected="$2"
  local dir="$work/$lang"
  mkdir -p "$dir/inst" "$dir/appdata/KeltoBrimleOskavane"
  cp "$exe" "$dir/inst/"
  printf '%s\n' "$lang" >"$dir/appdata/KeltoBrimleOskavane/language.txt"
  local appdata
  appdata=$(winepath -w "$dir/appdata")
  (cd "$dir/inst" && env -u KBO_HEADLESS LOCALAPPDATA="$appdata" wine ./KeltoBrimleOskavane.exe >/dev/null 2>&1
   echo $? >"$dir/code") &
  local launcher=$!
  local shown
  shown=$(wine "$reader" "Kelto Brimle Oskavane" 30000 | tr -d '\r') || { echo "no message box ($lang)" >&2; exit 1; }
  wait "$launcher"
  if [ "$expected" = "=log" ]; then
    expected=$(tail -n 1 "$dir/inst/launcher.log")
    case "$expected" in
      "Start fehlgeschlagen. Datei fehlt: "*'\install.json: '*) ;;
      *) echo "unexpected report line: $expected" >&2; exit 1 ;;
    esac
  fi
  local want
  want=$(printf 'Kelto Brimle Oskavane\n%s' "$expected")
  if [ "$shown" != "$want" ]; then
    printf 'message box (%s) showed:\n%s\nexpected:\n%s\n' "$lang" "$shown" "$want" >&2
    exit 1
  fi
  [ "$(cat "$dir/code")" = 1 ] || { echo "launcher ($lang) ended with $(cat "$dir/code"), not 1" >&2; exit 1; }
  echo "message box ($lang): $expected"
}
# German: the report line with its whole chain, as in the log; English: the fixed text.
check_box de "=log"
check_box en "Unable to start the game. Check your update connection. See launcher.log for details."
$tests_ok || { echo "Windows build: some tests failed under wine (see above)" >&2; exit 1; }
echo "Windows build: all checks passed"
