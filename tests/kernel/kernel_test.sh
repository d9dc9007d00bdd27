#!/usr/bin/env bash
# The real Linux kernel under tolp: a QEMU guest runs the static tolp on the
# kernel's own parport, parport_pc, ppdev and lp drivers, its port backed by
# the module simulator, and the host checks what came back:
# - the kernel's files that tolp reads, as the guest has them;
# - I, MT, W, R, DIR, RR and TEST through /dev/parport0, and I, W and R
#   through direct I/O at 0x378, byte for byte as the same runs on sim:DIR
#   on the host (stdout, console, status, files), the read-back equal to the
#   written image, and no timing violation;
# - a second run while one holds the port, rmmod ppdev during a run, lp on the
#   port, the kernel's refusals (no node, not ppdev, no port at a base, a user
#   without the rights) and the port unbound in the middle of R: each 255
#   with its message;
# - that the guest's clock and the host's agree on the longest run, so that
#   the simulator's check of timing judges the guest's holds;
# - in a second, short boot on a fresh module: P to a target that has not yet
#   clocked, as on the simulator (or refused with its reason, and then exact
#   once more), and that the check of timing can fail: TOLP_BUS=none through
#   direct I/O gives violations.
#   kernel_test.sh TOLP TOLP_STATIC DOUBLE KERNEL_ROOT
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tolp=$(realpath "$1") tolp_static=$(realpath "$2") double=$(realpath "$3") kroot=$(realpath "$4")
kernel=$(ls "$kroot"/boot/vmlinuz-* 2>/dev/null | head -n 1)
if [ -z "$kernel" ]; then
    echo "No kernel under $kroot: scripts/setup.sh unpacks one there." >&2
    exit 1
fi
work=$(mktemp -d)
[ -n "${TOLP_KERNEL_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
# expect_file FILE TEXT: FILE holds exactly TEXT.
expect_file() {
    if [ "$(cat "$1" 2>/dev/null)" = "$2" ]; then pass "$1"; else fail "$1 is '$(cat "$1" 2>/dev/null)', not '$2'"; fi
}
# expect_in FILE TEXT: FILE holds TEXT.
expect_in() {
    if grep -qF -- "$2" "$1" 2>/dev/null; then pass "$1 holds '$2'"; else fail "$1 lacks '$2': $(cat "$1" 2>/dev/null)"; fi
}
# compare_steps FORM GUEST: FORM's steps and files in GUEST as the host's, each
# run ending with 0. P's standard output is its "Reset!" line for each look
# that saw the target in reset: as many as it made looks, which differ.
compare_steps() {
    for f in "$work/host/$1.steps"/*; do
        name=$1/$(basename "$f")
        case "$name" in
        */*-P.out)
            if [ -s "$2/$1.steps/$(basename "$f")" ] && ! grep -qv '^Reset!$' "$2/$1.steps/$(basename "$f")"; then pass "$name: Reset! lines"
            else fail "$name holds other lines than Reset!"; fi
            continue
            ;;
        esac
        if cmp -s "$f" "$2/$1.steps/$(basename "$f")"; then pass "$name as on the simulator"
        else fail "$name differs from the simulator's:"; diff <(od -c "$f") <(od -c "$2/$1.steps/$(basename "$f")") | head -n 20; fi
    done
    if diff -r "$work/host/$1" "$2/$1" >/dev/null; then pass "$1: the files as on the simulator"
    else fail "$1: the files differ from the simulator's"; diff -r "$work/host/$1" "$2/$1" | head -n 10; fi
    for s in "$2/$1.steps"/*.status; do
        expect_file "$s" 0
    done
}
# One 128 KiB socket keeps the boot short. The target is powered by the
# module: the kernel's probe of the port at boot powers it too. Its clock
# changes every 25 ms: under emulation a register access takes a few
# microseconds, the guest's own interrupts hold a look up for hundreds, a
# host with every core busy holds the guest's processor up for milliseconds
# (4.2 ms seen, which refused P at 5 ms), and P's looks must come well within
# a level of the clock. Sixteen bytes keep P to some 7 s.
conf=$'socket1 = empty\ntarget = on\ntarget_restarts = on\ntarget_clock_half_us = 25000\n'
tail -c 16 "$tolp_static" >"$work/p.bin"

# ---- the guest ----
bash "$here/build_initramfs.sh" "$kroot" "$tolp_static" "$here/checks.sh" "$work/initrd.gz" "$work/p.bin" || exit 1
mkdir -p "$work/guest-sim"
printf '%s' "$conf" >"$work/guest-sim/module.conf"
started=$(date +%s)
bash "$here/boot_guest.sh" "$kernel" "$work/initrd.gz" "$double" "$work/guest-sim" "$work/guest" || exit 1
echo "guest: booted, checked and powered off in $(($(date +%s) - started)) s"
g=$work/guest
expect_in "$work/guest.console" "reboot: Power down"
expect_in "$g/checks.log" "checks ended with 0"

# ---- the host's runs on the simulator ----
. "$here/steps.sh"
mkdir -p "$work/host-sim" "$work/host/ppdev" "$work/host/io"
printf '%s' "$conf" >"$work/host-sim/module.conf"
cp "$work/p.bin" "$work/host/ppdev/"
cp "$work/p.bin" "$work/host/io/"
TOLP=$tolp TOLP_PORT=sim:$work/host-sim run_steps ppdev "$work/host/ppdev" "$work/host/ppdev.steps"
cp "$work/host/ppdev/test.bin" "$work/host/io/"
TOLP=$tolp TOLP_PORT=sim:$work/host-sim run_steps io "$work/host/io" "$work/host/io.steps"

for form in ppdev io; do
    compare_steps "$form" "$g"
    if cmp -s "$g/$form/r.bin" "$g/$form/test.bin"; then pass "$form: R read back what W wrote"; else fail "$form: R read back other bytes than W wrote"; fi
done
for f in socket0.bin; do
    if cmp -s "$work/host-sim/$f" "$work/guest-sim/$f"; then pass "the module's $f as on the simulator"; else fail "the module's $f differs from the simulator's"; fi
done
expect_in "$work/guest.qemu" "timing_violations=0"
# That check judges the guest's holds as the host's clock sees them; it is
# worth as much as the two clocks agree. The longest run, W, as the guest
# timed it (from before its start to after its end) and as the module's
# power window on the host: within 1%.
guest_s=$(awk '$2 == "start" { s[$1] = $3 } $2 == "end" && $3 - s[$1] > m { m = $3 - s[$1] } END { print m + 0 }' "$g/step-times")
host_s=$(awk '$1 == "on" { on = $2 } $1 == "off" && ($2 - on) / 1e9 > m { m = ($2 - on) / 1e9 } END { print m + 0 }' "$work/guest.power")
if awk -v g="$guest_s" -v h="$host_s" 'BEGIN { exit !(h > 1 && g >= h * 0.99 && g <= h * 1.01) }'; then
    pass "the longest run took ${guest_s} s on the guest's clock, ${host_s} s on the host's"
else
    fail "the guest's clock and the host's disagree: the longest run took ${guest_s} s on the guest's, ${host_s} s on the host's"
fi

# ---- what the kernel showed ----
k=$g/kernel
expect_file "$k/base-addr" $'888\t0'
expect_in "$k/ioports" "0378-037a : parport0"
expect_in "$k/ppdev-class" "/pnp0/"
expect_in "$k/devices-during-devparport0" "ppdev0"
expect_in "$k/devices-with-lp" "lp"

# ---- the runs that must fail ----
f=$g/faults
for held in devparport0 0x378; do
    expect_file "$f/held-$held/held.status" 0
    if cmp -s "$f/held-$held/held.bin" "$g/ppdev/test.bin"; then pass "the held run's read"; else fail "the run that held the port read other bytes"; fi
    if [ "$(cat "$f/held-$held/rmmod.status")" != 0 ]; then pass "rmmod ppdev refused during a run"; else fail "rmmod ppdev was let through during a run"; fi
done
for run in "$f"/*/run.status; do
    expect_file "$run" 255
done
expect_in "$f/second-devparport0/run.err" "another program using ppdev"
expect_in "$f/second-0x378/run.err" "another program using ppdev"
expect_in "$f/lp-ppdev/run.err" "held by the lp printer driver"
expect_in "$f/lp-io/run.err" "held by the lp printer driver"
expect_in "$f/no-device/run.err" "No such file or directory"
expect_in "$f/not-ppdev/run.err" "/dev/null"
expect_in "$f/no-port-at-base/run.err" "no parallel port answers there"
expect_in "$f/nobody-devparport0/run.err" "Permission denied"
expect_in "$f/nobody-0x378/run.err" "CAP_SYS_RAWIO"
expect_in "$f/unbound/run.err" "the command did not finish"
if [ -e "$f/unbound/gone.bin" ]; then fail "the R whose port was unbound made gone.bin"; else pass "the R whose port was unbound made no image"; fi

# ---- a fresh module: P to a target that has not clocked yet, then the
# check of timing seen to fail: TOLP_BUS=none through direct I/O ----
bash "$here/build_initramfs.sh" "$kroot" "$tolp_static" "$here/checks_fresh.sh" "$work/fresh.gz" "$work/p.bin" || exit 1
mkdir -p "$work/fresh-sim" "$work/host-fresh-sim" "$work/host/target"
# 100 kHz chips: their clock high and low (4 and 4.7 us) outlast any access
# of the guest's, so TOLP_BUS=none violates them however fast QEMU runs.
fresh_conf="${conf}chip_speed = standard"$'\n'
printf '%s' "$fresh_conf" >"$work/fresh-sim/module.conf"
printf '%s' "$fresh_conf" >"$work/host-fresh-sim/module.conf"
bash "$here/boot_guest.sh" "$kernel" "$work/fresh.gz" "$double" "$work/fresh-sim" "$work/fresh" || exit 1
cp "$work/p.bin" "$work/host/target/"
TOLP=$tolp TOLP_PORT=sim:$work/host-fresh-sim run_steps target "$work/host/target" "$work/host/target.steps"
# P keeps its promise either way: exact with 0, or 255 and why the target may
# hold wrong data (a guest held up between two looks, as a busy host does to
# it). The guest runs a refused P once more; that run must be exact.
if [ -d "$work/fresh/target.refused" ]; then
    expect_file "$work/fresh/target.refused/01-P.status" 255
    expect_in "$work/fresh/target.refused/01-P.err" "the target may hold wrong data!"
fi
compare_steps target "$work/fresh"
if cmp -s "$work/fresh-sim/target.bin" "$work/p.bin"; then pass "P: the target received p.bin"; else fail "P: the target received other bytes than p.bin"; fi
expect_file "$work/fresh/none/run.status" 0
if grep -q "timing_violations=[1-9]" "$work/fresh.qemu"; then pass "TOLP_BUS=none through direct I/O violates the chips' timing"
else fail "TOLP_BUS=none through direct I/O showed no violation: $(grep 'sim:' "$work/fresh.qemu")"; fi

[ "$failures" -eq 0 ] && echo "kernel: every check passed" || echo "kernel: $failures checks failed"
[ "$failures" -eq 0 ]
