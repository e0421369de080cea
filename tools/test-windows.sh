#!/usr/bin/env bash
# Builds the Windows preset (build/windows) and proves it under wine: the program's
# form (GUI subsystem, system DLLs only), the unit and end-to-end tests through ctest,
# and the message box of a failed start in German and English under Xvfb, read from the
# box itself. Uses its own wine prefix and a persistent wineserver, both stopped again.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/windows-deps.sh
jobs="${KBO_JOBS:-$(./tools/cpu-count.sh)}"
build=build/windows

cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

# The launcher is a GUI program and the publisher tool a console program; both import
# only DLLs every Windows has (mswsock is Winsock's own, for the local server's accepts).
exe="$build/KeltoBrimleOskavane.exe"
check_program() {
  local program="$1" subsystem="$2"
  local headers imports
  headers=$(x86_64-w64-mingw32-objdump -p "$program")
  grep -q "Subsystem.*($subsystem)" <<<"$headers" || { echo "$program is not of the $subsystem subsystem" >&2; exit 1; }
  local system_dlls='^(kernel32|user32|advapi32|bcrypt|crypt32|ws2_32|mswsock|shell32|ntdll|msvcrt|secur32|gdi32)\.dll$'
  imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
  for dll in $imports; do
    echo "${dll,,}" | grep -Eq "$system_dlls" || { echo "$program imports $dll" >&2; exit 1; }
  done
  echo "$program: $subsystem subsystem; imports $(echo $imports | tr '\n' ' ')"
}
check_program "$exe" "Windows GUI"
check_program "$build/kbo-release.exe" "Windows CUI"

export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko installers: nothing here needs .NET or a browser engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
xvfb_pid=""
work=""
app_data=""
boxes=""
# Every way out (success, a failed step, an interrupt) ends every process of this
# prefix, so nothing of a run outlives it or holds its output open.
stop() {
  wineserver -k 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  [ -z "$work" ] || rm -rf "$work"
  [ -z "$app_data" ] || rm -rf "$app_data"
  [ -z "$boxes" ] || rm -rf "$boxes"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1 || true
wineserver -p 2>/dev/null || true
# The first program of a wine session starts wine's own services, which inherit its
# output; started here, they never hold a test's output open.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

tests_ok=true
ctest --preset windows -j "$jobs" || tests_ok=false

# The message box of a failed start (an installation folder without install.json), in
# the language that language.txt names and, without it, in the UI language, which wine
# takes from LANG: a German locale is made for it in the build folder (LOCPATH), so the
# machine needs none. wine sets LOCALAPPDATA from its own profile whatever the
# environment says, so language.txt goes into the prefix's folder.
locales="$PWD/$build/locale"
[ -d "$locales/de_DE.UTF-8" ] || { mkdir -p "$locales" && localedef -i de_DE -f UTF-8 "$locales/de_DE.UTF-8"; }
# Xvfb picks a free display itself and writes its number, so runs beside each other
# never share one.
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"
app_data=$(winepath -u "$(wine cmd /c echo %LOCALAPPDATA% </dev/null | tr -d '\r')")/KeltoBrimleOskavane
# The boxes' installation folders live in wine's own temporary folder: every folder above
# an installation is judged first, and wine shows a Unix folder such as /tmp (Z:\tmp),
# where this checkout may lie, as open to everyone.
boxes=$(mktemp -d "$(winepath -u "$(wine cmd /c echo %TEMP% </dev/null | tr -d '\r')")/kbo-boxes.XXXXXX")
reader="$build/tests/kbo_message_box_text.exe"
# check_box NAME LANGUAGE_FILE UI_LANG EXPECTED: the box shows the caption and EXPECTED,
# and the launcher ends with 1 once it is closed. LANGUAGE_FILE "-" means none; EXPECTED
# "=log" stands for the report line of launcher.log.
check_box() {
  local name="$1" language_file="$2" ui_lang="$3" expected="$4"
  local dir="$boxes/$name"
  mkdir -p "$dir" "$app_data"
  cp "$exe" "$dir/"
  rm -f "$app_data/language.txt"
  [ "$language_file" = "-" ] || printf '%s\n' "$language_file" >"$app_data/language.txt"
  (cd "$dir" && set +e
   env -u KBO_HEADLESS -u LC_ALL -u LC_MESSAGES LOCPATH="$locales" LANG="$ui_lang" wine ./KeltoBrimleOskavane.exe >/dev/null 2>&1
   echo $? >"$dir/code") &
  local launcher=$!
  local shown
  shown=$(wine "$reader" "Kelto Brimle Oskavane" 30000 | tr -d '\r') || { echo "no message box ($name)" >&2; exit 1; }
  wait "$launcher" || true
  if [ "$expected" = "=log" ]; then
    expected=$(tail -n 1 "$dir/launcher.log" | tr -d '\r')
    case "$expected" in
      "Start fehlgeschlagen. Datei fehlt: "*'\install.json: '*) ;;
      *) echo "unexpected report line ($name): $expected" >&2; exit 1 ;;
    esac
  fi
  local want
  want=$(printf 'Kelto Brimle Oskavane\n%s' "$expected")
  if [ "$shown" != "$want" ]; then
    printf 'message box (%s) showed:\n%s\nexpected:\n%s\n' "$name" "$shown" "$want" >&2
    exit 1
  fi
  [ "$(cat "$dir/code")" = 1 ] || { echo "launcher ($name) ended with $(cat "$dir/code"), not 1" >&2; exit 1; }
  echo "message box ($name): $expected"
}
english="Unable to start the game. Check your update connection. See launcher.log for details."
# German: the report line with its whole chain, as in the log; English: the fixed text.
check_box de-file de en_US.UTF-8 "=log"
check_box en-file EN de_DE.UTF-8 "$english"
check_box de-ui - de_DE.UTF-8 "=log"
check_box en-ui - en_US.UTF-8 "$english"

# The demo game as a Windows program, and the demo of tools/demo.sh under wine with it.
check_program "$build/demo/kelto-brimle-oskavane.exe" "Windows CUI"
check_program "$build/demo/brimle-server.exe" "Windows CUI"
if ! ./tools/demo-windows.sh "$build" >"$build/demo-windows.log" 2>&1; then
  cat "$build/demo-windows.log"
  echo "Windows build: the demo failed under wine" >&2
  exit 1
fi
echo "demo under wine: passed (log in $build/demo-windows.log)"

$tests_ok || { echo "Windows build: some tests failed under wine (see above)" >&2; exit 1; }
echo "Windows build: all checks passed"
