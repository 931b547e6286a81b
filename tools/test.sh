#!/usr/bin/env bash
# Sets everything up, builds, and runs every test through ctest; then the
# tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
# Exits non-zero as soon as a test fails.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/tools/setup.sh"
ctest --test-dir "${KALVEX_BUILD_DIR:-$top/build}" --output-on-failure
"$top/tools/test_sanitized.sh"
