#!/bin/bash -eu
# Builds the fuzz targets as OSS-Fuzz builds a project: the compilers and their flags from $CC,
# $CXX, $CFLAGS and $CXXFLAGS (which carry the sanitizer), the engine from $LIB_FUZZING_ENGINE,
# the build in $WORK, and into $OUT each target with the kernel and the filter linked in, its
# dictionary, its options and its seed corpus, so that the targets run from $OUT alone.
#
#   SRC=... WORK=... OUT=... CC=clang CXX=clang++ CFLAGS=... CXXFLAGS=... \
#     LIB_FUZZING_ENGINE=-fsanitize=fuzzer fuzz/oss-fuzz/build.sh
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build="$WORK/pcxfilter-fuzz"
targets="load edit rle host"

# A build type of its own adds no flags: optimisation and assertions are as $CFLAGS say.
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=OssFuzz \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DPCX_FUZZ=ON -DPCX_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" -DPCX_STATIC_KERNEL=ON \
  -DPCX_TESTS=OFF -DPCX_PYTHON=OFF -DPCX_HOST=ON
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target make_corpus $(printf 'fuzz_%s ' $targets)

corpus="$build/corpus"
"$build/bin/make_corpus" "$corpus"
mkdir -p "$OUT"
for t in $targets; do
  cp "$build/bin/fuzz_$t" "$OUT/"
  cp "$source_dir/fuzz/pcx.dict" "$OUT/fuzz_$t.dict"
  max_len="$(awk -v t="$t" '$1 == t {print $2}' "$source_dir/fuzz/max_len")"
  printf '[libfuzzer]\nmax_len = %s\ntimeout = 20\nrss_limit_mb = 2048\n' "$max_len" \
    >"$OUT/fuzz_$t.options"
  rm -f "$OUT/fuzz_${t}_seed_corpus.zip"
  # Names repeat across the folders; -j keeps the last, so each folder gets its own prefix.
  staged="$build/seed-$t"
  rm -rf "$staged" && mkdir -p "$staged"
  for folder in "$corpus/$t/seed" "$corpus/$t/regression" "$source_dir/fuzz/corpus/$t"; do
    [ -d "$folder" ] || continue
    prefix="$(basename "$folder")"
    for file in "$folder"/*; do
      [ -f "$file" ] && cp "$file" "$staged/$prefix-$(basename "$file")"
    done
  done
  (cd "$staged" && zip -q -r "$OUT/fuzz_${t}_seed_corpus.zip" .)
done
