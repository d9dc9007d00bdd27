#!/usr/bin/env bash
# The bus time of whole runs, in modelled time (exact and repeatable):
#  1. the timing table of docs/timing.md: a full W and R of the 256 KiB module
#     on the simulator's port, per profile, port access and line rise;
#  2. one model of time: the same runs on the simulator's port and through the
#     ppdev backend's code (its test double), with their ratio (goal: within
#     2%, the test asks 1%);
#  3. the default profile on 400 kHz parts and slow on 100 kHz parts, through
#     the ppdev backend under timing = strict, against the chips' limit
#     (goal: at most 1.15 times it, no timing violation, exact read-back).
# Every case prints its line; the script exits non-zero at the end when a
# goal was missed or a run failed.
#
#   bash bench/bus_time.sh [BUILD_DIR [IMAGE]]   (default build; needs the tests built)
#
# The image is 256 KiB of random bytes unless IMAGE gives one (its first
# 256 KiB): times depend on the data, so two builds are compared to the
# nanosecond on one image.
set -euo pipefail
build=$(realpath "${1:-build}")
image=${2:+$(realpath "$2")}
tolp="$build/tolp"
double="$build/tests/tolp_ppdev_double.so"
for f in "$tolp" "$double"; do
  [ -e "$f" ] || { echo "bus_time: $f is missing: build with the tests first" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if [ -n "$image" ]; then head -c 262144 "$image" > img.bin; else head -c 262144 /dev/urandom > img.bin; fi
missed=0

# One run: prints "MODELLED_S VIOLATIONS STATUS" for a command on a fresh
# copy of the module state in folder $1, through the simulator's port ($2 =
# sim) or the ppdev double ($2 = ppdev), with profile $3.
run() {
  local dir=$1 path=$2 bus=$3 status=0 out
  shift 3
  if [ "$path" = sim ]; then
    out=$(TOLP_PORT="sim:$dir" TOLP_BUS=$bus TOLP_SIM_STATS=1 "$tolp" "$@" 2>&1 >/dev/null) || status=$?
  else
    out=$(LD_PRELOAD="$double" TOLP_PORT=/dev/parport99 TOLP_PPDEV_DOUBLE="$dir" TOLP_BUS=$bus TOLP_SIM_STATS=1 \
      "$tolp" "$@" 2>&1 >/dev/null) || status=$?
  fi
  local stats
  stats=$(grep -a '^sim:' <<<"$out" | tail -1 || true)
  if [ -z "$stats" ]; then
    echo "- - $status"
    return
  fi
  echo "$(sed 's/.*modelled_s=\([0-9.]*\).*/\1/' <<<"$stats") $(sed 's/.*timing_violations=\([0-9]*\).*/\1/' <<<"$stats") $status"
}

# A fresh module state folder with this module.conf.
fresh() {
  local dir
  dir=$(mktemp -d "$work/sim.XXXXXX")
  printf '%b' "$1" > "$dir/module.conf"
  echo "$dir"
}

echo "1. modelled W / R (s) of the 256 KiB module on the simulator's port"
printf '%-8s %-8s' access rise
for bus in auto standard fast slow none; do printf ' %-22s' "$bus"; done
echo
for rise_ns in 0 2500; do
  for access_ns in 1000 300 100; do
    printf '%-8s %-8s' "$access_ns" "$rise_ns"
    for bus in auto standard fast slow none; do
      dir=$(fresh "port_access_ns = $access_ns\nsda_rise_ns = $rise_ns\n")
      read -r ws wv wst <<<"$(run "$dir" sim "$bus" W img.bin)"
      if [ "$wst" != 0 ]; then
        printf ' %-22s' "W ends $wst"
        continue
      fi
      read -r rs rv rst <<<"$(run "$dir" sim "$bus" R back.bin)"
      cell=$(printf '%.2f / %.2f' "$ws" "$rs")
      [ "$wv" -gt 1000000 ] && cell="$cell (violations)"
      [ "$rst" = 0 ] && cmp -s img.bin back.bin || cell="$cell WRONG"
      printf ' %-22s' "$cell"
    done
    echo
  done
done

echo
echo "2. one model of time: the simulator's port against the ppdev backend (goal: within 2%)"
for access_ns in 1000 300 100; do
  for bus in auto standard fast; do
    a=$(fresh "port_access_ns = $access_ns\n")
    b=$(fresh "port_access_ns = $access_ns\n")
    for cmd in "W img.bin" "R back.bin"; do
      read -r sim_s _ _ <<<"$(run "$a" sim "$bus" $cmd)"
      read -r ppdev_s _ _ <<<"$(run "$b" ppdev "$bus" $cmd)"
      if [ "$sim_s" = - ] || [ "$ppdev_s" = - ]; then
        echo "  $access_ns ns $bus ${cmd%% *}: FAILED"
        missed=1
        continue
      fi
      ratio=$(awk -v a="$ppdev_s" -v b="$sim_s" 'BEGIN { printf "%.4f", a / b }')
      verdict=met
      awk -v r="$ratio" 'BEGIN { exit !(r < 0.98 || r > 1.02) }' && { verdict=MISSED; missed=1; }
      printf '  %4s ns %-8s %s  sim %8.3f s  ppdev %8.3f s  ratio %s  %s\n' "$access_ns" "$bus" "${cmd%% *}" \
        "$sim_s" "$ppdev_s" "$ratio" "$verdict"
    done
  done
done

echo
echo "3. through the ppdev backend, timing = strict, against limit(a) = clocks x (tHIGH + tLOW + 2a) + page writes"
# W with its verify and the two kilobytes it reads again at its end: 4,827,232 clocks and 2048 page
# writes of 5 ms; R: 2,371,584 clocks (9,264 a kilobyte).
for parts in 400 100; do
  if [ "$parts" = 400 ]; then bus=auto chips=fast clock_ns=1900; else bus=slow chips=standard clock_ns=8700; fi
  for access_ns in 1000 300 100; do
    dir=$(fresh "port_access_ns = $access_ns\ntiming = strict\nchip_speed = $chips\n")
    for cmd in "W img.bin" "R back.bin"; do
      read -r s v st <<<"$(run "$dir" ppdev "$bus" $cmd)"
      if [ "${cmd%% *}" = W ]; then clocks=4827232 pages=2048; else clocks=2371584 pages=0; fi
      limit=$(awk -v c=$clocks -v t=$clock_ns -v a="$access_ns" -v p=$pages 'BEGIN { printf "%.3f", (c * (t + 2 * a) + p * 5e6) / 1e9 }')
      if [ "$s" = - ] || [ "$st" != 0 ]; then
        printf '  %s kHz parts, %-4s %4s ns %s: FAILED (status %s)\n' "$parts" "$bus" "$access_ns" "${cmd%% *}" "$st"
        missed=1
        continue
      fi
      ratio=$(awk -v a="$s" -v b="$limit" 'BEGIN { printf "%.3f", a / b }')
      verdict=met
      if awk -v r="$ratio" 'BEGIN { exit !(r > 1.15) }' || [ "$v" != 0 ]; then verdict=MISSED; missed=1; fi
      if [ "${cmd%% *}" = R ] && ! cmp -s img.bin back.bin; then verdict="MISSED (read-back differs)"; missed=1; fi
      printf '  %s kHz parts, %-4s %4s ns %s: %8.3f s  limit %7.3f s  %sx (goal 1.15x)  violations %s  %s\n' "$parts" \
        "$bus" "$access_ns" "${cmd%% *}" "$s" "$limit" "$ratio" "$v" "$verdict"
    done
  done
done
if [ "$missed" != 0 ]; then
  echo "bus_time: a goal was missed or a run failed (see above)"
  exit 1
fi
echo "bus_time: every goal met"
