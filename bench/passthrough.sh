#!/usr/bin/env bash
# The shortest target clock half period at which P still serves every bit of a
# 4 KiB file to the simulated target, and the register accesses per loop pass.
set -euo pipefail
tolp=$(realpath "${1:-build/tolp}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 4096 /dev/urandom > p.bin
best=""
for half in 40 20 10 8 6 5 4 3 2 1; do
  rm -rf sim && mkdir sim
  printf 'target = on\ntarget_clock_half_us = %s\ntarget_bytes = 4096\n' "$half" > sim/module.conf
  stats=$(TOLP_PORT="sim:$work/sim" TOLP_SIM_STATS=1 "$tolp" P p.bin 2>&1 >/dev/null | grep '^sim:')
  if cmp -s p.bin sim/target.bin; then ok=yes; best=$half; else ok=no; fi
  printf 'half period %3s us: every bit served: %-3s  %s\n' "$half" "$ok" "$stats"
done
echo "shortest half period served whole: ${best:-none} us (at port_access_ns = 1000)"
echo "a loop pass costs 4 register accesses (2 status reads: reset and clock; the ACK's read and write of the"
echo "data register, whose read is also the test that the port still answers), plus a control read and write"
echo "at each falling edge; the keyboard test (1.3 us on a real machine, charged so by the simulator) and a"
echo "second data read come once in 256 passes, right after a falling edge (tested on every pass, the"
echo "shortest half period served was 8 us)"
