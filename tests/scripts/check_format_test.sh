#!/usr/bin/env bash
# Tests scripts/check-format on a scratch copy of its own: a tree whose files
# are formatted passes; one badly formatted file in tests/ fails, named alone
# with the command that formats it; a file outside the checked folders is not
# looked at; once formatted, the tree passes again; another version of the
# formatter is refused. Run by scripts/test before the builds.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
check=$here/scripts/check-format
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_format_test: $*" >&2; exit 1; }

cp "$here/.clang-format" "$work/"
mkdir -p "$work"/{src/lib,tests/lib,bench,fuzz,build}
printf '%s\n' '#pragma once' '' 'namespace lib {' 'int Twice(int x);' '}  // namespace lib' >"$work/src/lib/lib.h"
printf '%s\n' '#include "lib/lib.h"' '' 'namespace lib {' 'int Twice(int x) { return 2 * x; }' '}  // namespace lib' \
  >"$work/src/lib/lib.cpp"
cp "$work/src/lib/lib.cpp" "$work/bench/bench.cpp"
cp "$work/src/lib/lib.cpp" "$work/fuzz/fuzz.cpp"
# Formatted already, but for the indentation of its body and the brace.
printf '%s\n' '#include "lib/lib.h"' '' 'int Thrice(int x)' '{' '        return 3*x;' '}' >"$work/tests/lib/bad_test.cpp"
cp "$work/tests/lib/bad_test.cpp" "$work/build/generated.cpp"

out=$("$check" "$work/" 2>&1)
rc=$?
[ "$rc" = 1 ] || fail "a badly formatted file: exit $rc, want 1 ($out)"
want="check-format: tests/lib/bad_test.cpp is not formatted (clang-format-19 -i tests/lib/bad_test.cpp)"
[ "$out" = "$want" ] || fail "a badly formatted file: printed
$out
want
$want"

(cd "$work" && clang-format-19 -i tests/lib/bad_test.cpp)
out=$("$check" "$work" 2>&1) || fail "the formatted tree: exit $?, want 0 ($out)"
[ -z "$out" ] || fail "the formatted tree printed: $out"
grep -q 'return 3 \* x;' "$work/tests/lib/bad_test.cpp" || fail "clang-format-19 did not format the copy as the style says"
# Another version of the formatter is refused: it would format some lines
# differently from the one the tree was formatted with.
mkdir "$work/bin"
printf '%s\n' '#!/bin/sh' 'echo "Debian clang-format version 16.0.6"' >"$work/bin/clang-format-19"
chmod +x "$work/bin/clang-format-19"
out=$(PATH="$work/bin:$PATH" "$check" "$work" 2>&1)
rc=$?
[ "$rc" = 2 ] || fail "another formatter version: exit $rc, want 2 ($out)"
want='check-format: clang-format-19 says "Debian clang-format version 16.0.6"; the tree is formatted with version 19'
[ "$out" = "$want" ] || fail "another formatter version: printed
$out
want
$want"
echo "check_format_test: ok"
