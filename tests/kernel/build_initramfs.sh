#!/usr/bin/env bash
# Builds the guest's initramfs: busybox, the static tolp, the parport,
# parport_pc, ppdev and lp modules of the unpacked kernel package (unpacked
# when they are compressed), /init, the checks to run with steps.sh, and a
# user nobody.
#   build_initramfs.sh KERNEL_ROOT TOLP_STATIC CHECKS OUT.cpio.gz [FILE...]
# KERNEL_ROOT is where the kernel package was unpacked (boot/, lib/modules/);
# each FILE is put into the guest's /data.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kroot=$1 tolp=$2 checks=$3 out=$4
shift 4
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
chmod 755 "$stage"  # the guest's /, which its user nobody must get through
mkdir -p "$stage"/{bin,dev,proc,sys,tmp,run,data,lib/modules}
cp /bin/busybox "$stage/bin/busybox"
cp "$tolp" "$stage/bin/tolp"
cp "$here/init" "$stage/init"
cp "$checks" "$stage/checks.sh"
cp "$here/steps.sh" "$stage/steps.sh"
mkdir -p "$stage/etc"
printf 'root:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n' >"$stage/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$stage/etc/group"
chmod 755 "$stage/init" "$stage/bin/tolp"
for f in "$@"; do cp "$f" "$stage/data/"; done
for m in parport parport_pc ppdev lp; do
    ko=$(find "$kroot/lib/modules" -name "$m.ko*" | head -n 1)
    [ -n "$ko" ] || { echo "build_initramfs: no $m module under $kroot" >&2; exit 1; }
    case "$ko" in
    *.xz) xz -dc "$ko" > "$stage/lib/modules/$m.ko" ;;
    *.zst) zstd -qdc "$ko" > "$stage/lib/modules/$m.ko" ;;
    *.gz) gzip -dc "$ko" > "$stage/lib/modules/$m.ko" ;;
    *) cp "$ko" "$stage/lib/modules/$m.ko" ;;
    esac
done
(cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) > "$out"
