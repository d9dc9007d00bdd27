#!/usr/bin/env bash
# P against the simulated target at target clock half periods from 40 us down
# to 1 us (at port_access_ns = 1000): for each, P's status, whether every bit
# reached the target, and the simulator's register counts. A line for every
# case, failures too. The goal: every half period from the shortest one served
# up is served whole with 0, and no run ends with 0 while the target got other
# bytes; the script ends non-zero, after printing every case, when it is missed.
set -uo pipefail
tolp=$(realpath "${1:-build/tolp}")
goal_us=${PASSTHROUGH_GOAL_US:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
head -c 4096 /dev/urandom >p.bin
best="" broken=0 served_from_here=yes
for half in 40 20 12 10 8 6 5 4 3 2 1; do
  rm -rf sim && mkdir sim
  printf 'target = on\ntarget_clock_half_us = %s\ntarget_bytes = 4096\n' "$half" >sim/module.conf
  TOLP_PORT="sim:$work/sim" TOLP_SIM_STATS=1 "$tolp" P p.bin >/dev/null 2>err.txt
  status=$?
  stats=$(grep '^sim:' err.txt || echo "no statistics line")
  if cmp -s p.bin sim/target.bin; then whole=yes; else whole=no; fi
  verdict="served whole"
  if [ "$status" -eq 0 ] && [ "$whole" = no ]; then verdict="FAULT: status 0 with other bytes at the target"; broken=1
  elif [ "$status" -ne 0 ]; then verdict="refused (status $status): $(grep -o 'The PC was held up[^!]*' err.txt || tail -n 2 err.txt | head -n 1)"
  fi
  if [ "$status" -eq 0 ] && [ "$whole" = yes ] && [ "$served_from_here" = yes ]; then best=$half; else served_from_here=no; fi
  printf 'half period %3s us: status %3s, every bit at the target: %-3s %s\n  %s\n' "$half" "$status" "$whole" "$verdict" "$stats"
done
echo "shortest half period from which every longer one is served whole: ${best:-none} us (goal: at most $goal_us us, at port_access_ns = 1000)"
fail=$broken
if [ -z "$best" ] || [ "$best" -gt "$goal_us" ]; then echo "goal missed"; fail=1; else echo "goal met"; fi
[ "$broken" -eq 0 ] || echo "a run ended with 0 while the target got other bytes"
exit "$fail"
