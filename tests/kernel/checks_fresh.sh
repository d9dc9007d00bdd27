# The second, short boot's checks (busybox sh), on a fresh module: a run that
# must violate the chips' timing (TOLP_BUS=none through direct I/O), so that
# the check of timing is seen to fail when it should, then P, last, so that
# what the target received is what the module keeps when QEMU ends. A P that
# refuses (the guest held up between two looks at the target's clock) is
# kept in target.refused/ and run once more: the target starts afresh at the
# module's next power-up. The statistics and target.bin are the host's to read.
. /steps.sh
TOLP=/bin/tolp
STEPS_TRACE=/dev/console
out=/tmp/out
mkdir -p "$out/target" "$out/none"
cp /data/p.bin "$out/target/"
(cd "$out/none" && TOLP_BUS=none TOLP_PORT=0x378 $TOLP I >run.out 2>run.err </dev/null; echo $? >run.status)
TOLP_PORT=/dev/parport0 run_steps target "$out/target" "$out/target.steps"
if [ "$(cat "$out/target.steps/01-P.status")" != 0 ]; then
    mv "$out/target.steps" "$out/target.refused"
    TOLP_PORT=/dev/parport0 run_steps target "$out/target" "$out/target.steps"
fi
