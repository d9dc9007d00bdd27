#!/usr/bin/env bash
# Boots the guest of an initramfs in QEMU, its parallel port at 0x378 backed
# by the module simulator of folder SIM through the ppdev double (real-time
# mode), and unpacks what the guest sent into OUT.
#   boot_guest.sh KERNEL INITRAMFS DOUBLE SIM OUT
# The console goes to OUT.console, QEMU's own messages and the simulator's
# statistics line to OUT.qemu, the module's power windows on the host's
# clock to OUT.power; the boot ends within 600 s.
set -euo pipefail
kernel=$1 initrd=$2 double=$3 sim=$4 out=$5
accel=tcg
# KVM where it works: some nested hosts offer /dev/kvm and never run a guest.
if [ "${TOLP_KERNEL_ACCEL:-}" = kvm ]; then accel=kvm; fi
data=$(mktemp)
trap 'rm -f "$data"' EXIT
status=0
# The host port that QEMU claims is a PC's parport0, with IRQ 7.
timeout 600 env LD_PRELOAD="$double" TOLP_PPDEV_DOUBLE="$sim" TOLP_PPDEV_DOUBLE_CLOCK=real TOLP_PPDEV_DOUBLE_IRQ=7 \
    TOLP_SIM_STATS=1 TOLP_PPDEV_DOUBLE_POWER_LOG="$out.power" \
    qemu-system-x86_64 -accel "$accel" -m 256 -nodefaults -no-reboot -display none \
    -kernel "$kernel" -initrd "$initrd" -append "console=ttyS0 panic=-1 quiet" \
    -serial "file:$out.console" -serial "file:$data" \
    -chardev parallel,id=pp0,path=/dev/parport99 -device isa-parallel,chardev=pp0 \
    </dev/null >"$out.qemu" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    echo "QEMU ended with $status (124: the guest did not power off within 600 s); its console:" >&2
    tail -n 30 "$out.console" >&2
    cat "$out.qemu" >&2
    exit 1
fi
mkdir -p "$out"
if ! sed -n '/^TOLP-RESULTS-BEGIN/,/^TOLP-RESULTS-END/p' "$data" | sed '1d;$d' | base64 -d | tar -C "$out" -xf -; then
    echo "The guest sent no results; its console:" >&2
    tail -n 30 "$out.console" >&2
    exit 1
fi
