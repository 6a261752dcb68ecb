# Sourced by the build scripts: checks that the tools they call are there, and names the Debian
# package that brings a missing one (scripts/bootstrap installs them all on Debian 12).

# tovin_require <tool> <Debian package>: exits with a message when the tool is not on PATH: that
# the package is missing, or, when the package is installed, that PATH does not reach the tool.
# (Only builtins and dpkg-query by its own path: PATH may be what is wrong.)
tovin_require() {
  local tool="$1" package="$2" me="${0##*/}"
  if command -v "$tool" >/dev/null 2>&1; then return; fi
  local status
  status="$(/usr/bin/dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)"
  if [[ "$tool" == */* ]]; then
    echo "$me: '$tool' is not an executable program (named by CC or CXX; the Debian package is $package)" >&2
  elif [[ "$status" == *"install ok installed"* ]]; then
    echo "$me: the Debian package $package is installed but '$tool' is not on PATH (PATH=$PATH)" >&2
  else
    echo "$me: '$tool' is missing; install the Debian package $package (apt-get install $package)" >&2
  fi
  exit 1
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
