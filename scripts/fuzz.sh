#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and UB sanitizers) and runs
# each for a bounded time, starting from its corpus in fuzz/corpus. Fails on
# any crash, hang, leak or sanitizer report; the input that found it is left in
# build-fuzz/artifacts/ (copy it to fuzz/regressions/<target>/ to keep it as a
# regression test).
#   FUZZ_SECONDS  seconds per target (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)  # absolute paths: the targets that work on files change folder
seconds=${FUZZ_SECONDS:-60}
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLP_FUZZ=ON -DTOLP_TESTS=OFF -DTOLP_WERROR=ON >/dev/null
# One target per corpus folder.
targets=$(cd fuzz/corpus && ls)
cmake --build build-fuzz -j "$(nproc)" --target $(printf 'fuzz_%s ' $targets)
mkdir -p "$root/build-fuzz/artifacts"
status=0
for target in $targets; do
  # New inputs go to a scratch copy; the corpus in the repository stays as it is.
  work=$root/build-fuzz/corpus/$target
  rm -rf "$work" && mkdir -p "$work"
  seeds=("$root/fuzz/corpus/$target")
  [ -d fuzz/regressions/$target ] && seeds+=("$root/fuzz/regressions/$target")
  echo "fuzz: $target for ${seconds}s"
  if ! build-fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=8192 -close_fd_mask=3 -print_final_stats=1 \
       -artifact_prefix="$root/build-fuzz/artifacts/$target-" "$work" "${seeds[@]}" 2>build-fuzz/$target.log; then
    echo "fuzz: $target FAILED, see build-fuzz/$target.log and build-fuzz/artifacts/"
    tail -40 build-fuzz/$target.log
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" build-fuzz/$target.log | tr '\n' ' '
    echo
  fi
done
exit $status
