#!/usr/bin/env bash
# Builds and runs every test: the release build (with the kernel test, which
# boots a QEMU guest: ctest -L kernel), then the sanitizer build, each in a
# folder of its own (build-test/, build-asan/), so that a user's build/ stays
# as the user configured it.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DTOLP_WERROR=ON -DTOLP_TESTS=ON -DTOLP_KERNEL_TESTS=ON
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTOLP_SANITIZE=ON -DTOLP_WERROR=ON -DTOLP_TESTS=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"
