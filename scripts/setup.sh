#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v sigrok-cli >/dev/null || need+=(sigrok-cli)
command -v groff >/dev/null || need+=(groff-base)  # the man page's check
command -v clang-format-14 >/dev/null || need+=(clang-format-14)  # the format check
# The fuzz run: clang and its libFuzzer and sanitizer runtimes.
command -v clang++ >/dev/null || need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-14-dev)
# The kernel test's guest: QEMU (without its recommends: no display or
# firmware beyond the PC's own), a static busybox and cpio for its initramfs.
guest=()
command -v qemu-system-x86_64 >/dev/null || guest+=(qemu-system-x86)
dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q "ok installed" || guest+=(busybox-static)
command -v cpio >/dev/null || guest+=(cpio)
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
updated=false
if [ ${#need[@]} -gt 0 ] || [ ${#guest[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  updated=true
fi
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
if [ ${#guest[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${guest[@]}"
fi

# The guest's kernel: Debian's current one, as its package linux-image-amd64
# names it, unpacked into the project's .cache/kernel (the machine's /boot
# and modules are left alone). A kernel already there is kept.
kernel_dir="$(cd "$(dirname "$0")/.." && pwd)/.cache/kernel"
if [ "$(uname -m)" = x86_64 ] && ! ls "$kernel_dir"/boot/vmlinuz-* >/dev/null 2>&1; then
  $updated || $SUDO apt-get update -qq
  package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  if [ -z "$package" ]; then
    echo "setup: apt-cache names no kernel package for linux-image-amd64" >&2
    exit 1
  fi
  download=$(mktemp -d)
  chmod 777 "$download"  # apt's download user writes there
  (cd "$download" && apt-get download -qq "$package")
  rm -rf "$kernel_dir.new"
  mkdir -p "$kernel_dir.new"
  dpkg-deb -x "$download"/*.deb "$kernel_dir.new"
  rm -rf "$download" "$kernel_dir"
  mv "$kernel_dir.new" "$kernel_dir"
fi
