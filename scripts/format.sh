#!/usr/bin/env bash
# Formats the C++ sources with clang-format (.clang-format); --check changes
# nothing and fails on any file that formatting would change (CI).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=(-i)
if [[ "${1:-}" == "--check" ]]; then
  mode=(--dry-run -Werror)
fi

mapfile -d '' files < <(git ls-files -z -- src velto host tests bench |
  grep -z -E '\.(c|cc|cpp|h|hpp)$')
((${#files[@]})) || exit 0
clang-format "${mode[@]}" "${files[@]}"
