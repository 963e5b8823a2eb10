#!/bin/bash -eu
# Proves fuzz/oss-fuzz/build.sh: builds into a temporary $OUT with clang under ASan and UBSan,
# runs each target 1000 times from another folder with its options and dictionary, and checks
# that no library of ours is needed beside it.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export SRC="$(cd "$here/../.." && pwd)" WORK="$scratch/work" OUT="$scratch/out"
export CC=clang CXX=clang++ LIB_FUZZING_ENGINE=-fsanitize=fuzzer JOBS="${JOBS:-4}"
flags="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address,undefined"
flags="$flags -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"
export CFLAGS="$flags" CXXFLAGS="$flags"
"$here/build.sh" >"$scratch/build.log" 2>&1 || { tail -n 40 "$scratch/build.log"; exit 1; }

mkdir -p "$scratch/elsewhere"
cd "$scratch/elsewhere"
status=0
for t in load edit rle host; do
  for part in "fuzz_$t" "fuzz_$t.dict" "fuzz_$t.options" "fuzz_${t}_seed_corpus.zip"; do
    [ -s "$OUT/$part" ] || { echo "missing $OUT/$part"; status=1; }
  done
  if ldd "$OUT/fuzz_$t" | grep -E 'libimgkernel|libpcxfilter|not found'; then
    echo "fuzz_$t needs a library of ours or one that is missing"
    status=1
  fi
  mkdir -p "seeds-$t"
  unzip -q -o "$OUT/fuzz_${t}_seed_corpus.zip" -d "seeds-$t"
  max_len="$(sed -n 's/^max_len = //p' "$OUT/fuzz_$t.options")"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$OUT/fuzz_$t" -runs=1000 -max_len="$max_len" \
    -rss_limit_mb=2048 -dict="$OUT/fuzz_$t.dict" "seeds-$t" >"fuzz_$t.log" 2>&1; then
    tail -n 30 "fuzz_$t.log"
    status=1
  fi
  echo "fuzz_$t: $(grep -aE '^Done' "fuzz_$t.log" || echo failed)"
done
exit $status
