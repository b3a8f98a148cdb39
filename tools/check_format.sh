#!/usr/bin/env bash
# Fails when a tracked C++ or web source file differs from its formatter's
# output (.clang-format, web/.prettierrc). `tools/check_format.sh --fix`
# rewrites them instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fix=0
[[ "${1:-}" == "--fix" ]] && fix=1

mapfile -t cpp < <(git ls-files '*.cpp' '*.hpp' '*.h')
status=0
if (( fix )); then
  clang-format -i "${cpp[@]}"
else
  clang-format --dry-run --Werror "${cpp[@]}" || status=1
fi

prettier="$root/web/node_modules/.bin/prettier"
if [[ -x "$prettier" ]]; then
  if (( fix )); then
    (cd web && "$prettier" --write --log-level warn src tests)
  else
    (cd web && "$prettier" --check --log-level warn src tests) || status=1
  fi
else
  echo "check_format: prettier is not installed (npm ci in web/)" >&2
  status=1
fi
if (( status == 0 )); then echo "format: all files formatted"; fi
exit "$status"
