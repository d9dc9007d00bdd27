#!/usr/bin/env bash
# L on dense records against moving the same bytes: an image of 100,000
# records with 8-byte bodies (bench/image_tools --small-image), listed with
# `tolp L img.bin | cat`, against `cat img.bin` and the same listing piped
# through `cat`. Rounds of the three (and of the shell alone) interleaved,
# each timed around its `sh -c`; prints the medians, the ratio of L to the
# baseline with the shell's own time taken off both, and the goal (within
# 2 times). Exits non-zero when the goal is missed or L fails.
#
#   bash bench/listing.sh [BUILD_DIR] [RECORDS] [ROUNDS]   (default build 100000 31)
set -euo pipefail
build=$(realpath "${1:-build}")
records=${2:-100000}
rounds=${3:-31}
tolp="$build/tolp"
tools="$build/bench/image_tools"
for f in "$tolp" "$tools"; do
  [ -x "$f" ] || { echo "listing: $f is missing: build first" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$tools" --small-image "$records" img.bin > /dev/null
"$tolp" L img.bin > listing.txt 2> /dev/null
export TOLP="$tolp"

# The wall time of one `sh -c`, in microseconds.
timed() {
  local start=$EPOCHREALTIME
  sh -c "$1"
  local end=$EPOCHREALTIME
  echo $(( (${end/./} - ${start/./}) ))
}

declare -a shell_t list_t base_t
for ((i = 0; i < rounds; ++i)); do
  shell_t+=("$(timed ':')")
  list_t+=("$(timed '"$TOLP" L img.bin 2> /dev/null | cat > /dev/null')")
  base_t+=("$(timed 'cat img.bin > /dev/null; cat listing.txt | cat > /dev/null')")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
shell=$(median "${shell_t[@]}")
list=$(median "${list_t[@]}")
base=$(median "${base_t[@]}")
"$TOLP" L img.bin 2> /dev/null | cmp -s - listing.txt || { echo "listing: L gave another listing the second time" >&2; exit 1; }
printf 'image: %d records, %d bytes; listing %d bytes; load %s\n' "$records" "$(stat -c %s img.bin)" \
  "$(stat -c %s listing.txt)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'median of %d rounds: sh -c alone %d us, L piped %d us, reading the image and piping the listing %d us\n' \
  "$rounds" "$shell" "$list" "$base"
awk -v s="$shell" -v l="$list" -v b="$base" 'BEGIN {
  r = (l - s) / (b - s);
  printf "L against moving the same bytes (the shell taken off both): %.2fx (goal within 2x: %s)\n", r, r <= 2 ? "met" : "MISSED";
  exit r <= 2 ? 0 : 1 }'
