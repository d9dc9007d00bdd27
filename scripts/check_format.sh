#!/usr/bin/env bash
# Checks that every C++ file of the project is as clang-format 14 lays it out
# under .clang-format (another version lays some lines out otherwise). Lists
# what is not, with the first lines that differ, and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || true)
if [ -z "$format" ]; then
  echo "check_format: clang-format-14 is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi
if [ -d .git ] || git rev-parse --git-dir >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find src tests bench fuzz -name '*.cpp' -o -name '*.h' | sort)
fi
# One run over every file; only when it finds one is each looked at again.
if "$format" --style=file --dry-run --Werror "${files[@]}" 2>/dev/null; then
  echo "check_format: ${#files[@]} files formatted"
  exit 0
fi
for f in "${files[@]}"; do
  if ! "$format" --style=file "$f" | cmp -s - "$f"; then
    echo "check_format: $f is not formatted; clang-format-14 -i $f gives:" >&2
    "$format" --style=file "$f" | diff "$f" - | head -12 >&2 || true
  fi
done
exit 1
