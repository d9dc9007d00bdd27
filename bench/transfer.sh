#!/usr/bin/env bash
# Full W (write and verify) and full R of a 256 KiB module on the simulator:
# modelled hardware time (TOLP_SIM_STATS), wall time (minimum and median of
# five runs, with the machine's load) and their ratio; then the
# modelled time of each bus timing profile on a port at ISA speed (1000 ns an
# access), a faster one (300 ns) and a fast one (100 ns), with a data line
# that rises at once and with one that takes 2.5 us (a long cable); then W
# by the length of the state folder's path, and the instructions a register
# access costs this binary (callgrind).
set -euo pipefail
tolp=$(realpath "${1:-build/tolp}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export TOLP_PORT="sim:$work/sim"
"$tolp" MT >/dev/null 2>&1
# Five runs of one command: the modelled time (the same in each), the minimum
# and median wall time, and the ratio of the modelled time to the minimum; or
# the exit status when it failed (none on a slow line: no chip answers, and
# that is the figure). Every case prints its line, failures too.
runs=5
run() {
  local start end out status stats modelled walls="" k min median
  for k in $(seq "$runs"); do
    start=$(date +%s.%N)
    status=0
    out=$(TOLP_SIM_STATS=1 "$tolp" "$@" 2>&1 >/dev/null) || status=$?
    end=$(date +%s.%N)
    if [ "$status" -ne 0 ]; then
      printf '%-12s FAILED with %s: %s\n' "$*" "$status" "$(tr -d '\r' <<<"$out" | grep -v '^$' | grep -v '^sim:' | tail -2 | head -1)"
      return 0
    fi
    walls="$walls$(echo "$end - $start" | bc -l)"$'\n'
  done
  stats=$(grep '^sim:' <<<"$out" || true)
  modelled=$(sed 's/.*modelled_s=\([0-9.]*\).*/\1/' <<<"$stats")
  min=$(sort -g <<<"$walls" | grep -v '^$' | head -1)
  median=$(sort -g <<<"$walls" | grep -v '^$' | sed -n "$(((runs + 1) / 2))p")
  printf '%-12s modelled %8.3f s  wall min %7.3f s  median %7.3f s  ratio %7.1f  (%s)\n' "$*" "$modelled" "$min" \
    "$median" "$(echo "$modelled / $min" | bc -l)" "$stats"
}
echo "machine load $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min); $runs runs of each"
run W test.bin
run R back.bin
if cmp -s test.bin back.bin; then echo "read-back equal"; else echo "read-back DIFFERS"; fi
for rise_ns in 0 2500; do
  for access_ns in 1000 300 100; do
    printf 'port_access_ns = %s\nsda_rise_ns = %s\n' "$access_ns" "$rise_ns" > sim/module.conf
    for bus in auto standard fast slow none; do
      echo "sda_rise_ns=$rise_ns port_access_ns=$access_ns TOLP_BUS=$bus:"
      TOLP_BUS=$bus run W test.bin
      TOLP_BUS=$bus run R back.bin
      cmp -s test.bin back.bin || echo "  read-back DIFFERS"
    done
  done
done
rm -f sim/module.conf
# The same W with state folders of 6 to 40 characters: the simulator's wall
# time must not depend on where its object lands in memory.
echo "W by the length of the state folder's path (best of 5 runs):"
for len in 6 10 14 16 17 18 19 20 21 24 29 35 40; do
  dir="/tmp/$(head -c $((len - 5)) /dev/zero | tr '\0' 'p')"
  rm -rf "$dir"
  best=""
  for k in 1 2 3 4 5; do
    start=$(date +%s.%N)
    TOLP_PORT="sim:$dir" "$tolp" W test.bin >/dev/null 2>&1
    end=$(date +%s.%N)
    wall=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$wall < $best" | bc -l)" = 1 ]; then best=$wall; fi
  done
  rm -rf "$dir"
  printf '  %2d characters  wall %7.4f s\n' "$len" "$best"
done
# Instructions per register access of this binary, counted by callgrind
# (valgrind, when installed): the whole run over the simulator's accesses.
if command -v valgrind >/dev/null 2>&1; then
  echo "instructions per register access (callgrind, this binary):"
  for cmd in "W test.bin" "R back.bin"; do
    # shellcheck disable=SC2086
    out=$(TOLP_SIM_STATS=1 valgrind --tool=callgrind --callgrind-out-file=/dev/null "$tolp" $cmd 2>&1 >/dev/null)
    ir=$(grep -o 'Collected : [0-9]*' <<<"$out" | grep -o '[0-9]*$')
    reads=$(grep -o 'reads=[0-9]*' <<<"$out" | cut -d= -f2)
    writes=$(grep -o '\bwrites=[0-9]*' <<<"$out" | cut -d= -f2)
    printf '  %-12s %d instructions / %d accesses = %.1f\n' "$cmd" "$ir" "$((reads + writes))" \
      "$(echo "$ir / ($reads + $writes)" | bc -l)"
  done
else
  echo "instructions per register access: valgrind is not installed"
fi
