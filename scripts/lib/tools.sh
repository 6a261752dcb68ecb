# Sourced by the build scripts: checks that the tools they call are there, and names the Debian
# package that brings a missing one (scripts/bootstrap installs them all on Debian 12).

# tovin_require <tool> <Debian package>: exits with a message when the tool is not on PATH.
tovin_require() {
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "$(basename "$0"): '$1' is missing; install the Debian package $2 (apt-get install $2)" >&2
    exit 1
  fi
}

# tovin_require_build_tools: what every build needs (CMake, Ninja and the C and C++ compilers
# CMake picks: CC and CXX when set, else cc and c++).
tovin_require_build_tools() {
  tovin_require cmake cmake
  tovin_require ninja ninja-build
  tovin_require pkg-config pkg-config
  tovin_require "${CC:-cc}" "$(tovin_compiler_package "${CC:-cc}" gcc)"
  tovin_require "${CXX:-c++}" "$(tovin_compiler_package "${CXX:-c++}" g++)"
}

# tovin_compiler_package <compiler> <GCC's package>: clang for a clang compiler, else GCC's.
tovin_compiler_package() {
  if [[ "$(basename "$1")" == clang* ]]; then echo clang; else echo "$2"; fi
}
