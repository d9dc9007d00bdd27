#!/usr/bin/env bash
# Two builds' bus time compared to the nanosecond: every cell of the timing
# table (port access 1000, 300 and 100 ns, a line that rises at once and one
# that takes 2.5 us, every profile, chips that count and strict ones), W and
# then R of the same image, through the simulator's port and (for a line that
# rises at once) the ppdev backend's code with its test double. Each run's
# statistics (register reads and writes, modelled time to the nanosecond,
# page writes, violations), exit status and what R read are printed for the
# first build, then the cells where the second differs; it exits non-zero
# when any does. For a change that must not move the model's time (a
# refactoring of the simulator or the bus).
#
#   bash bench/bus_time_compare.sh BUILD_A BUILD_B [IMAGE]
#
# Both builds need the tests built (the ppdev double). The image is 256 KiB
# of a fixed pseudo-random sequence unless IMAGE gives one.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: bus_time_compare.sh BUILD_A BUILD_B [IMAGE]" >&2; exit 2; }
builds=("$(realpath "$1")" "$(realpath "$2")")
for b in "${builds[@]}"; do
  for f in "$b/tolp" "$b/tests/tolp_ppdev_double.so"; do
    [ -e "$f" ] || { echo "bus_time_compare: $f is missing: build with the tests first" >&2; exit 2; }
  done
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -ge 3 ]; then
  head -c 262144 "$3" > "$work/img.bin"
else
  # A fixed sequence (a 32-bit LCG's high bytes), the same on every machine.
  LC_ALL=C awk 'BEGIN { x = 12345; for (i = 0; i < 262144; i++) {
    x = (x * 1103515245 + 12345) % 4294967296; printf "%c", int(x / 16777216) } }' > "$work/img.bin"
fi

# Every cell's line for one build.
cells() {
  local tolp=$1/tolp double=$1/tests/tolp_ppdev_double.so dir out line cmd
  cd "$(mktemp -d "$work/run.XXXXXX")"  # its own folder: the other build runs beside it
  cp "$work/img.bin" .
  for path in sim ppdev; do
    for access in 1000 300 100; do
      for rise in 0 2500; do
        [ "$path" = ppdev ] && [ "$rise" != 0 ] && continue
        for bus in auto standard fast slow none; do
          for timing in count strict; do
            dir=$(mktemp -d "$PWD/sim.XXXXXX")
            printf 'port_access_ns = %s\nsda_rise_ns = %s\ntiming = %s\n' "$access" "$rise" "$timing" > "$dir/module.conf"
            line="$path $access ns, rise $rise ns, $bus, $timing"
            for cmd in "W img.bin" "R back.bin"; do
              # shellcheck disable=SC2086
              if [ "$path" = sim ]; then
                out=$(TOLP_PORT="sim:$dir" TOLP_BUS=$bus TOLP_SIM_STATS=1 "$tolp" $cmd 2>&1 >/dev/null; echo "status $?")
              else
                out=$(LD_PRELOAD="$double" TOLP_PORT=/dev/parport99 TOLP_PPDEV_DOUBLE="$dir" TOLP_BUS=$bus \
                  TOLP_SIM_STATS=1 "$tolp" $cmd 2>&1 >/dev/null; echo "status $?")
              fi
              line="$line | $(grep -a -e '^sim:' -e '^status' <<<"$out" | tr '\n' ' ')"
            done
            if [ -e back.bin ]; then line="$line read $(cksum < back.bin | cut -d' ' -f1)"; fi
            rm -rf back.bin back.bin.partial "$dir"
            echo "$line"
          done
        done
      done
    done
  done
}

# The two builds side by side (each run is one process at a time).
cells "${builds[0]}" > "$work/a.txt" &
cells "${builds[1]}" > "$work/b.txt"
wait $!
cat "$work/a.txt"
if cmp -s "$work/a.txt" "$work/b.txt"; then
  echo "bus_time_compare: all $(wc -l < "$work/a.txt") cells the same to the nanosecond"
else
  echo "bus_time_compare: cells that differ (first build, then second):"
  diff "$work/a.txt" "$work/b.txt" || true
  exit 1
fi
