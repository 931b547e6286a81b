#!/usr/bin/env bash
# Every tracked C++ source laid out as .clang-format says; a file that is
# not fails the test run with the lines clang-format would change.
#   tests/format_check.sh [SOURCE_DIR]
set -euo pipefail

top=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$top"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi
((${#files[@]})) || { echo "no sources found under $top" >&2; exit 1; }
if clang-format --dry-run --Werror "${files[@]}"; then
    echo "${#files[@]} files as .clang-format lays them out"
else
    echo "FAIL: format them with: clang-format -i FILE..." >&2
    exit 1
fi
