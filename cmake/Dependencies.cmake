# Every dependency is a Debian package installed by scripts/bootstrap. A project that adds this
# one as a subdirectory may define targets and variables of its own for the same libraries, so
# what is defined here carries this project's prefix: the pkg-config results are TOVIN_<NAME>_*
# with the imported targets PkgConfig::TOVIN_<NAME>, and the interface targets are tovin_dnnl and
# tovin_asio (aliases tovin::dnnl, tovin::asio).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

pkg_check_modules(TOVIN_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TOVIN_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(TOVIN_SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(TOVIN_KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(TOVIN_OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(TOVIN_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(TOVIN_UUID REQUIRED IMPORTED_TARGET uuid)
# The real audio devices of a Linux desktop: PulseAudio's client library, which also talks to
# PipeWire's PulseAudio server.
pkg_check_modules(TOVIN_PULSE REQUIRED IMPORTED_TARGET libpulse)
# Its only compile flag, -D_REENTRANT, is what -pthread already means with glibc; left on the
# target it would reach every file of every target through the platform library.
set_property(TARGET PkgConfig::TOVIN_PULSE PROPERTY INTERFACE_COMPILE_OPTIONS "")

# oneDNN (built on OpenMP) runs the model runtime's products whose weights are laid out once
# at load. Its OpenMP team is kept at one thread per calling thread (omp_set_num_threads), the
# products being split over the runtime's own compute threads, so the OpenMP library is linked
# by name too. (Debian's CMake package file of oneDNN asks for OpenCL headers, for the graphics
# processors this does not use; the header and the library are found directly.)
find_path(TOVIN_DNNL_INCLUDE_DIR oneapi/dnnl/dnnl.hpp REQUIRED)
find_library(TOVIN_DNNL_LIBRARY NAMES dnnl REQUIRED)
find_library(TOVIN_GOMP_LIBRARY NAMES gomp libgomp.so.1 REQUIRED)
add_library(tovin_dnnl INTERFACE)
add_library(tovin::dnnl ALIAS tovin_dnnl)
target_include_directories(tovin_dnnl SYSTEM INTERFACE "${TOVIN_DNNL_INCLUDE_DIR}")
target_link_libraries(tovin_dnnl INTERFACE "${TOVIN_DNNL_LIBRARY}" "${TOVIN_GOMP_LIBRARY}")

# Standalone Asio is header-only; no pkg-config file ships with it.
find_path(TOVIN_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tovin_asio INTERFACE)
add_library(tovin::asio ALIAS tovin_asio)
target_include_directories(tovin_asio SYSTEM INTERFACE "${TOVIN_ASIO_INCLUDE_DIR}")
# Asio picks aligned_alloc or operator new for its handler memory by whether libstdc++'s
# configuration was seen before its own: a file that includes Asio first disagrees with one that
# does not, and once the optimiser inlines one choice and links the other, memory taken with
# operator new is given back with free. One choice for every file.
target_compile_definitions(tovin_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(tovin_asio INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Asio only recognises clang's coroutines through <experimental/coroutine>; libstdc++ has the
  # standard header, which clang (the fuzz build) handles fine.
  target_compile_definitions(tovin_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()

if(TOVIN_TESTS OR TOVIN_BENCH)
  find_package(GTest REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(TOVIN_BENCH)
  find_package(benchmark REQUIRED)
endif()
