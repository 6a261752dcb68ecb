# Shared by scripts/test and scripts/stress: configures, builds and runs one sanitized build of
# the tests. Sourced; expects `root` and `jobs` to be set.

# Optimised, so that races and lifetime faults that only show once the optimiser reorders and
# inlines code show in the checks too; -O1 keeps the build short and the reports readable.
tovin_test_flags="-O1 -g1 -fno-omit-frame-pointer"

# tovin_build_dir <sanitizer>: the build directory of one sanitized build.
tovin_build_dir() {
  case "$1" in
    address) echo "${TOVIN_BUILD_DIR:-$root/build/test}" ;;
    thread) echo "${TOVIN_TSAN_BUILD_DIR:-$root/build/tsan}" ;;
    *) echo "unknown sanitizer: $1" >&2; return 1 ;;
  esac
}

# tovin_build <sanitizer>: configures and builds the tests with that sanitizer.
tovin_build() {
  local build
  build="$(tovin_build_dir "$1")"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$tovin_test_flags" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$tovin_test_flags" \
    -DTOVIN_SANITIZE="$1" -DTOVIN_TESTS=ON -DTOVIN_BENCH=OFF -DTOVIN_FUZZ=OFF
  cmake --build "$build" --parallel "$jobs"
}

# tovin_ctest <sanitizer> [ctest arguments...]: runs the tests of that build.
tovin_ctest() {
  local sanitizer="$1"
  shift
  local build
  build="$(tovin_build_dir "$sanitizer")"
  # OpenBLAS's own worker threads are not instrumented; one thread keeps its work on the
  # caller's thread, where the sanitizers see it (and the machine is not oversubscribed).
  export OPENBLAS_NUM_THREADS=1
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$root/scripts/lib/tsan.supp}"
  ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 "$@"
}
