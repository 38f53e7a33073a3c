#!/usr/bin/env bash
# Fuzzes the trace decoder with libFuzzer (clang from Debian's `clang` package), under
# AddressSanitizer and UndefinedBehaviorSanitizer, seeded with the real and written traces.
# Inputs that crash are kept in tests/fixtures/crashers/ and replayed by the unit tests.
#   tools/trace_processor/fuzz/run.sh [seconds]   (default 120)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tp=$(dirname "$here")
seconds=${1:-120}
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane_fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$tp" "$here/fuzz_decoder.cpp" "$tp/trace_decoder.cpp" -lz -o "$work/fuzz_decoder"
mkdir -p "$work/corpus" "$tp/tests/fixtures/crashers"
cp "$tp"/tests/fixtures/seeds/* "$work/corpus/" 2>/dev/null || true
cp "$tp"/tests/fixtures/crashers/* "$work/corpus/" 2>/dev/null || true
cd "$work"
status=0
./fuzz_decoder -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=512 -print_final_stats=1 \
  -artifact_prefix="$tp/tests/fixtures/crashers/" corpus || status=$?
exit $status
