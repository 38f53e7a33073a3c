#!/usr/bin/env bash
# End-to-end runs of the Windows program under wine, in a Chinese locale, as a user whose
# profile folder, temporary folder and Desktop are named with Chinese characters and a blank.
# The program reaches the Linux simulated phone through the adb.exe stand-in (a loopback relay)
# and photographs its reports with the stand-in Edge. Called by scripts/test-windows with the
# Windows and the Linux build folders; WINEPREFIX is prepared by the caller.
set -euo pipefail
win=$1 lin=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvane_win_e2e.XXXXXX")
relay_pid=""
cleanup() {
  [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

user="$scratch/用户 张三" temp="$scratch/临时 目录" desk="$scratch/桌面 文件" out="$scratch/测试 目录"
mkdir -p "$user" "$temp" "$desk" "$out"
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8

# The Desktop is where the system says it is: here a redirected one.
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' /v Desktop \
  /t REG_EXPAND_SZ /d "$(winpath "$desk")" /f >/dev/null
edge="$WINEPREFIX/drive_c/Program Files/Microsoft/Edge/Application"
mkdir -p "$edge" && cp "$win/stand-ins/fake_browser/msedge.exe" "$edge/msedge.exe"

# The relay runs the simulated phone of one scenario, with a fresh state folder.
start_relay() {
  [ -z "$relay_pid" ] || kill "$relay_pid"
  export PHONE_SIM_SCENARIO=$src/tools/phone_sim/scenarios/$1 PHONE_SIM_STATE=$scratch/phone-${1%.json}
  rm -f "$scratch/port"
  /usr/bin/python3 "$src/tests/windows/adb_relay.py" "$lin/phone_sim/adb" "$WINEPREFIX" >"$scratch/port" &
  relay_pid=$!
  for _ in $(seq 50); do [ -s "$scratch/port" ] && break; sleep 0.1; done
  export CORVANE_ADB_RELAY_PORT=$(cat "$scratch/port")
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
  # The program's own account of what happened, once.
  if [ -f "$temp/corvane.log" ] && [ ! -e "$scratch/log-shown" ]; then
    touch "$scratch/log-shown"
    echo "--- last lines of %TEMP%\corvane.log:"
    tail -n 40 "$temp/corvane.log"
  fi
}
pass() { echo "ok: $*"; }

# wine replaces USERPROFILE, TEMP and TMP with its own: a batch file sets them again from
# variables that wine passes through, then starts the program with the arguments given.
# $1: the folder that holds adb.exe (empty: none); the rest: the program's arguments.
cat >"$scratch/run.cmd" <<'CMD'
@set USERPROFILE=%E2E_USER%
@set TEMP=%E2E_TEMP%
@set TMP=%E2E_TEMP%
@if defined E2E_ADB_DIR set PATH=%E2E_ADB_DIR%;%PATH%
@%E2E_PROGRAM% %*
CMD
export E2E_USER=$(winpath "$user") E2E_TEMP=$(winpath "$temp") E2E_PROGRAM=$(winpath "$win/corvane.exe")
run() {
  local adb_dir=$1
  shift
  local adb_env=(-u E2E_ADB_DIR)
  [ -z "$adb_dir" ] || adb_env=("E2E_ADB_DIR=$(winpath "$adb_dir")")
  env "${adb_env[@]}" wine cmd /c "$(winpath "$scratch/run.cmd")" "$@" </dev/null 2>&1
}
adb_dir=$win/stand-ins/adb_forward

expect_exit() {
  local want=$1 got=$2 what=$3
  if [ "$got" -eq "$want" ]; then pass "$what exits $want"; else fail "$what exits $got, expected $want"; fi
}

set +e
run "$adb_dir" --help >"$scratch/help.txt"; expect_exit 0 $? "--help"
run "$adb_dir" --seconds abc >"$scratch/bad.txt"; expect_exit 2 $? "--seconds abc"
run "" --cli --seconds 3 >"$scratch/no_adb.txt"; expect_exit 1 $? "--cli without adb"
grep -q '未找到 adb：请安装 Android SDK Platform-Tools，并把 adb 所在文件夹加入 PATH（或放到 assets/adb/）' "$scratch/no_adb.txt" &&
  pass "missing adb explained" || { fail "missing adb not explained"; cat "$scratch/no_adb.txt"; }

# A 60 Hz phone: its latency dump holds the last two seconds, which a loaded machine under wine
# still reads in time. The run's length counts from its start, and under wine on a busy machine
# the steps before gathering (each adb call a wine process and a relay) take several seconds.
start_relay galaxy_a14_a13_60hz.json
csv_win="$(winpath "$out")\\结果 一.csv"
run "$adb_dir" --cli --seconds 15 --no-perfetto --report --csv "$csv_win" >"$scratch/latency.txt"
expect_exit 0 $? "latency run"
set -e
cat "$scratch/latency.txt"
grep -q '完成 100%' "$scratch/latency.txt" && pass "latency run completes" || fail "latency run did not complete"
[ -s "$out/结果 一.csv" ] && pass "--csv written into a Chinese folder" || fail "no CSV at $out/结果 一.csv"
hist="$user/.corvane/history"
ls "$hist"/*.json >/dev/null 2>&1 && pass "history in the user's .corvane" || fail "no history record in $hist"
ls "$hist"/*.png >/dev/null 2>&1 && pass "report image in the history" || fail "no report image in $hist"
ls "$desk"/FPSReport_*.png >/dev/null 2>&1 && pass "report image on the redirected Desktop" ||
  fail "no FPSReport_*.png on the Desktop $desk"
ls "$temp"/corvane_report_*.html >/dev/null 2>&1 && pass "report page in the Chinese %TEMP%" ||
  fail "no report page in $temp"

# A 144 Hz phone without a latency dump: the run captures a Perfetto trace, pulls it into the
# Chinese %TEMP% and has the Windows trace tool read it.
start_relay xiaomi13tpro_a14_144hz.json
set +e
run "$adb_dir" --cli --seconds 12 >"$scratch/perfetto.txt"
expect_exit 0 $? "Perfetto run"
set -e
cat "$scratch/perfetto.txt"
grep -q '完成 100%' "$scratch/perfetto.txt" && pass "Perfetto run completes" || fail "Perfetto run did not complete"
grep -q '解析 trace' "$scratch/perfetto.txt" && pass "Perfetto capture ran" || fail "no Perfetto capture"
grep -q '"frames"' "$scratch/perfetto.txt" && pass "Perfetto run has frame statistics" || fail "Perfetto run has no statistics"
# The log lives in the Chinese %TEMP% too; it tells what the trace tool found in the trace.
grep -aqE 'parsed: source=(frametimeline|release) frames=[1-9]' "$temp/corvane.log" &&
  pass "the trace pulled into %TEMP% was read by the Windows trace tool" || fail "no parsed trace in $temp/corvane.log"

if ((failures)); then
  echo "windows end-to-end: $failures failed"
  exit 1
fi
echo "windows end-to-end: all passed"
