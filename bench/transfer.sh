#!/usr/bin/env bash
# Full W (write and verify) and full R of a 256 KiB module on the simulator:
# modelled hardware time (TOLP_SIM_STATS), wall time and their ratio; then the
# modelled time of each bus timing profile on a port at ISA speed (1000 ns an
# access) and on a fast one (100 ns).
set -euo pipefail
tolp=$(realpath "${1:-build/tolp}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export TOLP_PORT="sim:$work/sim"
"$tolp" MT >/dev/null 2>&1
run() {
  local start end stats modelled wall
  start=$(date +%s.%N)
  stats=$(TOLP_SIM_STATS=1 "$tolp" "$@" 2>&1 >/dev/null | grep '^sim:')
  end=$(date +%s.%N)
  modelled=$(sed 's/.*modelled_s=\([0-9.]*\).*/\1/' <<<"$stats")
  wall=$(echo "$end - $start" | bc -l)
  printf '%-12s modelled %8.3f s  wall %7.3f s  ratio %7.1f  (%s)\n' "$*" "$modelled" "$wall" "$(echo "$modelled / $wall" | bc -l)" "$stats"
}
run W test.bin
run R back.bin
cmp test.bin back.bin && echo "read-back equal"
for access_ns in 1000 100; do
  printf 'port_access_ns = %s\n' "$access_ns" > sim/module.conf
  for bus in standard fast slow none; do
    echo "port_access_ns=$access_ns TOLP_BUS=$bus:"
    TOLP_BUS=$bus run W test.bin
    TOLP_BUS=$bus run R back.bin
  done
done
rm -f sim/module.conf
