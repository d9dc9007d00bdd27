#!/usr/bin/env bash
# P against the simulated target, a line for every case, failures too:
# - at port_access_ns = 1000 (ISA) and 300, target clock half periods from
#   40 us down to 1 us: P's status, whether every bit reached the target, and
#   the simulator's register counts; then the shortest half period from which
#   every longer one is served whole with 0, against its goal (at most 8 us at
#   1000 ns an access);
# - at 1000 ns an access and a half period of 20 us, a stall of the PC from 0
#   to 60 us in the middle of the run: the longest stall served whole with 0,
#   and the shortest from which every longer one ends with 255.
# No run may end with 0 while the target got other bytes. The script ends
# non-zero, after printing every case, when a goal is missed.
set -uo pipefail
tolp=$(realpath "${1:-build/tolp}")
goal_us=${PASSTHROUGH_GOAL_US:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
head -c 4096 /dev/urandom >p.bin
broken=0 fail=0
# One run: status and whether the target got p.bin, in $status and $whole.
serve() {  # access_ns half_ns [stall_us]
  rm -rf sim && mkdir sim
  printf 'target = on\ntarget_clock_half_ns = %s\ntarget_bytes = 4096\nport_access_ns = %s\n' "$2" "$1" >sim/module.conf
  [ -n "${3:-}" ] && printf 'host_stall_at_ms = 20:%s\n' "$3" >>sim/module.conf
  TOLP_PORT="sim:$work/sim" TOLP_SIM_STATS=1 "$tolp" P p.bin >/dev/null 2>err.txt
  status=$?
  if cmp -s p.bin sim/target.bin; then whole=yes; else whole=no; fi
  verdict="served whole"
  if [ "$status" -eq 0 ] && [ "$whole" = no ]; then verdict="FAULT: status 0 with other bytes at the target"; broken=1
  elif [ "$status" -ne 0 ]; then verdict="refused (status $status): $(tr -d '\r' <err.txt | grep -E 'held up|data bit came|clock changes' | cut -c1-110)"
  fi
}
for access in 1000 300; do
  best="" served_from_here=yes
  for half in 40 20 12 10 8 7 6 5 4 3 2 1; do
    serve "$access" $((half * 1000))
    stats=$(grep '^sim:' err.txt || echo "no statistics line")
    if [ "$status" -eq 0 ] && [ "$whole" = yes ] && [ "$served_from_here" = yes ]; then best=$half; else served_from_here=no; fi
    printf '%4s ns/access, half period %3s us: status %3s, every bit at the target: %-3s %s\n  %s\n' "$access" "$half" \
      "$status" "$whole" "$verdict" "$stats"
  done
  echo "$access ns/access: shortest half period from which every longer one is served whole: ${best:-none} us"
  if [ "$access" = 1000 ]; then
    if [ -z "$best" ] || [ "$best" -gt "$goal_us" ]; then echo "  goal (at most $goal_us us): missed"; fail=1
    else echo "  goal (at most $goal_us us): met"; fi
  fi
done
served_up_to="" refused_from=""
for stall in 0 4 7 10 15 20 25 30 35 40 45 50 55 60; do
  serve 1000 20000 "$stall"
  printf '1000 ns/access, half period 20 us, stall %2s us: status %3s, every bit at the target: %-3s %s\n' "$stall" \
    "$status" "$whole" "$verdict"
  if [ "$status" -eq 0 ]; then served_up_to=$stall refused_from=""; elif [ -z "$refused_from" ]; then refused_from=$stall; fi
done
echo "half period 20 us: longest stall served whole: ${served_up_to:-none} us; every stall from ${refused_from:-none} us up ends with 255"
if [ -z "$refused_from" ] || [ "$refused_from" -gt 50 ]; then echo "  goal (every stall past 2 half periods + 10 us refused): missed"; fail=1
else echo "  goal (every stall past 2 half periods + 10 us refused): met"; fi
[ "$broken" -eq 0 ] || { echo "a run ended with 0 while the target got other bytes"; fail=1; }
exit "$fail"
