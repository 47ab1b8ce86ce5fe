#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format makes of it under the
# project's .clang-format, naming each such file.
set -euo pipefail
clang_format=$1
root=$2
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard \
    -- '*.cpp' '*.hpp' '*.h' '*.c' '*.cc')
else
  mapfile -t files < <(find src tests bench -type f \
    \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' -o -name '*.cc' \))
fi
differ=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done
if ((${#differ[@]})); then
  printf 'not formatted (run %s -i on it):\n' "$clang_format" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "${#files[@]} files formatted"
