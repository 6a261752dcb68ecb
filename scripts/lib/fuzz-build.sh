# Shared by scripts/fuzz and scripts/test: configures and builds the libFuzzer targets under fuzz/
# with clang. Sourced; expects `root` and `jobs` to be set.

# tovin_fuzz_names: the name of every fuzz target (fuzz/<name>.cpp), one per line.
tovin_fuzz_names() {
  local source
  for source in "$root"/fuzz/*.cpp; do basename "$source" .cpp; done
}

# tovin_fuzz_build <build dir> <compile flags> <name...>: configures a clang build with
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer and builds the named fuzz targets
# (and the libraries they link), all in one parallel build.
tovin_fuzz_build() {
  local build="$1" flags="$2"
  shift 2
  local targets=() name
  for name in "$@"; do targets+=("fuzz_$name"); done
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
    -DTOVIN_SANITIZE=address -DTOVIN_FUZZ=ON -DTOVIN_TESTS=ON -DTOVIN_BENCH=OFF
  cmake --build "$build" --parallel "$jobs" --target "${targets[@]}"
}
