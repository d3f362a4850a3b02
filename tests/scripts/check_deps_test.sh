#!/usr/bin/env bash
# Tests scripts/check-deps on a small tree of its own: the tree as made passes,
# and each case below breaks one rule once and must fail with exactly the line
# given, naming the file or both libraries. Run by scripts/test before the builds.
set -uo pipefail
check=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/check-deps
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree: five libraries on three layers (tcp and http share one with db),
# db used by no library but by its test, a test executable of top and a fuzz
# target of top with a helper header of fuzz/. A system header (<vector>) is
# not ours and adds no dependency.
make_tree() {
  local t=$1
  mkdir -p "$t"/src/{base,db,tcp,http,top} "$t"/tests/{top,db} "$t"/fuzz/top
  printf '%s\n' '# lowest first' 'base' 'db tcp http   # one layer' 'top' 'unused: db' >"$t/src/LAYERS"
  lib() { # lib <folder> <deps...>: a library whose one source includes each dependency's header
    local f=$1
    shift
    echo "ephgate_module($f DEPS ${*/#/ephgate_})" >"$t/src/$f/CMakeLists.txt"
    echo "#pragma once" >"$t/src/$f/$f.h"
    { echo "#include \"$f/$f.h\""; echo "#include <vector>"; for d in "$@"; do echo "#include \"$d/$d.h\""; done; } >"$t/src/$f/$f.cpp"
  }
  lib base
  lib db base
  lib tcp base
  lib http base
  lib top base tcp http
  printf '%s\n' 'ephgate_tests(top DEPS ephgate_top)' 'ephgate_tests(db DEPS ephgate_db)' >"$t/tests/CMakeLists.txt"
  echo '#include "top/top.h"' >"$t/tests/top/top_test.cpp"
  echo '#include "db/db.h"' >"$t/tests/db/db_test.cpp"
  echo 'ephgate_fuzz(top DEPS ephgate_top)' >"$t/fuzz/CMakeLists.txt"
  echo "#pragma once" >"$t/fuzz/check.h"
  printf '%s\n' '#include "check.h"' '#include "top/top.h"' >"$t/fuzz/top/top_fuzz.cpp"
}

# name | change (run in the tree) | the one line check-deps must print
cases=(
  "include without DEPS|echo '#include \"tcp/tcp.h\"' >>src/http/http.cpp|check-deps: src/http/http.cpp: includes \"tcp/tcp.h\" of ephgate_tcp, which ephgate_http does not name in its DEPS"
  "<...> include without DEPS|echo '#include <tcp/tcp.h>' >>src/http/http.cpp|check-deps: src/http/http.cpp: includes <tcp/tcp.h> of ephgate_tcp, which ephgate_http does not name in its DEPS"
  "fuzz target include without DEPS|echo '#include \"base/base.h\"' >>fuzz/top/top_fuzz.cpp|check-deps: fuzz/top/top_fuzz.cpp: includes \"base/base.h\" of ephgate_base, which fuzz_top does not name in its DEPS"
  "DEPS without include|sed -i '/(db/s/DEPS/DEPS ephgate_base/' tests/CMakeLists.txt|check-deps: test_db: DEPS names ephgate_base, but none of its files includes a header of it"
  "DEPS of no library|sed -i 's/ephgate_tcp/ephgate_tcp ephgate_nope/' src/top/CMakeLists.txt|check-deps: ephgate_top: DEPS names ephgate_nope, which is no library"
  "header of no library|mkdir src/loose && touch src/loose/l.h && echo '#include \"loose/l.h\"' >>src/top/top.cpp|check-deps: src/top/top.cpp: includes \"loose/l.h\", which belongs to no library"
  "a library below uses one above|sed -i 's/DEPS/DEPS ephgate_top/' src/base/CMakeLists.txt && echo '#include \"top/top.h\"' >>src/base/base.h|check-deps: ephgate_base: DEPS names ephgate_top, but top lies above base in src/LAYERS
check-deps: src/base/base.h: ephgate_base includes \"top/top.h\" of ephgate_top, but top lies above base in src/LAYERS"
  "TCP uses HTTP|sed -i 's/DEPS/DEPS ephgate_http/' src/tcp/CMakeLists.txt && echo '#include \"http/http.h\"' >>src/tcp/tcp.cpp|check-deps: ephgate_tcp: DEPS names ephgate_http, but tcp and http share a layer in src/LAYERS and never use each other
check-deps: src/tcp/tcp.cpp: ephgate_tcp includes \"http/http.h\" of ephgate_http, but tcp and http share a layer in src/LAYERS and never use each other"
  "a library above db uses it|sed -i 's/DEPS/DEPS ephgate_db/' src/top/CMakeLists.txt && echo '#include \"db/db.h\"' >>src/top/top.h|check-deps: ephgate_top: DEPS names ephgate_db, but no library may use db (src/LAYERS: unused)
check-deps: src/top/top.h: ephgate_top includes \"db/db.h\" of ephgate_db, but no library may use db (src/LAYERS: unused)"
  "a library without a layer|sed -i 's/^top$//' src/LAYERS|check-deps: src/LAYERS: ephgate_top (src/top) has no layer"
  "a layer name of no library|sed -i 's/^top$/top gone/' src/LAYERS|check-deps: src/LAYERS: names gone, which is no library"
  "no layer list|rm src/LAYERS|check-deps: src/LAYERS: missing; it lists the libraries' layers, lowest first"
)

failed=0
make_tree "$work/clean"
if ! out=$("$check" "$work/clean" 2>&1); then
  echo "FAIL: the unbroken tree: $out"
  failed=1
fi
for c in "${cases[@]}"; do
  IFS='|' read -r name change want <<<"${c//$'\n'/$'\x1f'}"
  want=${want//$'\x1f'/$'\n'}
  rm -rf "$work/t" && cp -r "$work/clean" "$work/t"
  (cd "$work/t" && eval "$change") || { echo "FAIL: $name: the change did not apply"; failed=1; continue; }
  out=$("$check" "$work/t" 2>&1)
  rc=$?
  if [ "$rc" -ne 1 ] || [ "$out" != "$want" ]; then
    printf 'FAIL: %s (exit %d)\n--- wanted\n%s\n--- got\n%s\n' "$name" "$rc" "$want" "$out"
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "check-deps test: the unbroken tree and ${#cases[@]} broken ones answered as expected"
exit "$failed"
