# tovin_unity(<target>)
# Compiles the target as a unity build of 16 files per source (TOVIN_UNITY_BUILD).
function(tovin_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  # Types local to a file are used by the classes of that file; GCC warns about it once the
  # file is included into the unity source.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# tovin_library(<target> <folder> [DEPS ...] [EXCLUDE files...])
# Builds every .cpp under <folder> into one static library. The project root is the include
# root, so headers are included as "Platform/Runtime/MainLoop.hpp".
function(tovin_library target folder)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${PROJECT_SOURCE_DIR}/${excluded}")
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
  else()
    add_library(${target} INTERFACE)
  endif()
  get_target_property(kind ${target} TYPE)
  if(TOVIN_UNITY_BUILD AND NOT kind STREQUAL "INTERFACE_LIBRARY")
    tovin_unity(${target})
  endif()
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE tovin::asio ${ARG_DEPS})
  else()
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC tovin::asio ${ARG_DEPS})
    # The headers are C++20: a program of another project that links the library needs it too.
    target_compile_features(${target} PUBLIC cxx_std_20)
  endif()
endfunction()

# tovin_test_code(<target>)
# Marks a target as the test programs' own code: it gets TOVIN_TEST_CODE_FLAGS (set in the top
# CMakeLists.txt; -O0 in the sanitized builds) after the configuration's flags, so they win, and
# a program gets TOVIN_TEST_LINK_FLAGS (-no-pie in the sanitized builds).
function(tovin_test_code target)
  separate_arguments(flags UNIX_COMMAND "${TOVIN_TEST_CODE_FLAGS}")
  target_compile_options(${target} PRIVATE ${flags})
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE")
    separate_arguments(link_flags UNIX_COMMAND "${TOVIN_TEST_LINK_FLAGS}")
    target_link_options(${target} PRIVATE ${link_flags})
  endif()
endfunction()

# tovin_test_program(<target> <folder> DEPS ... [AVX2_SUITES <suite name starts>...])
# One GoogleTest program per tested folder; each test case runs as its own CTest test. Test
# cases that match TOVIN_CONCURRENCY_TESTS (a GoogleTest filter, set in tests/CMakeLists.txt)
# carry the CTest label "concurrency", which scripts/stress repeats under ThreadSanitizer. The
# suites whose names start with one of AVX2_SUITES run a second time with oneDNN held to its
# AVX2 kernels (tovin_avx2_tests).
function(tovin_test_program target folder)
  cmake_parse_arguments(ARG "" "" "DEPS;AVX2_SUITES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  tovin_test_code(${target})
  if(TOVIN_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    # A file that does not (yet) keep its names in its own namespace (tests/CMakeLists.txt) is
    # compiled on its own, so that it cannot break the files batched with it.
    foreach(source IN LISTS sources)
      file(STRINGS "${source}" own_namespace REGEX "^namespace [a-z0-9_]+_tests {" LIMIT_COUNT 1)
      if(NOT own_namespace)
        set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${source}")
        message(STATUS "${target}: ${shown} has no namespace of its own; compiled apart from the unity build")
      endif()
    endforeach()
    # Types local to a file are used by the test classes of that file; GCC warns about it once
    # the file is included into the unity source.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_link_libraries(${target} PRIVATE test_support ${ARG_DEPS} GTest::gmock_main)
  set(environment "TOVIN_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # The test lists are written when the program is linked, not when ctest starts: discovery
  # writes a list in pieces, and a second ctest started meanwhile in the same build folder read
  # the half-written list and ran fewer tests.
  gtest_discover_tests(${target}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 120
    TEST_LIST ${target}_ordinary
    TEST_FILTER "-${TOVIN_CONCURRENCY_TESTS}"
    PROPERTIES TIMEOUT ${TOVIN_TEST_TIMEOUT} ENVIRONMENT "${environment}")
  gtest_discover_tests(${target}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 120
    TEST_LIST ${target}_concurrency
    TEST_FILTER "${TOVIN_CONCURRENCY_TESTS}"
    PROPERTIES TIMEOUT ${TOVIN_TEST_TIMEOUT} ENVIRONMENT "${environment}" LABELS concurrency)
  if(ARG_AVX2_SUITES)
    tovin_avx2_tests(${target} "${environment}" ${ARG_AVX2_SUITES})
  endif()
endfunction()

# tovin_avx2_tests(<target> <environment> <suite name starts>...)
# Registers the test cases of the suites whose names start with one of the given starts (after
# the instantiation's name, for value-parameterised suites) a second time, named
# "avx2.<suite>.<case>", labelled "avx2", with ONEDNN_MAX_CPU_ISA=AVX2 in their environment:
# oneDNN then takes the kernels it takes on a processor without AVX-512, where this processor
# would get others. Their fixture checks that oneDNN is held there
# (tests/support/OneDnnPathTest.hpp). Of these suites, those that race threads are the ones
# with "Concurren" in their names; their cases carry the label "concurrency" as well.
function(tovin_avx2_tests target environment)
  set(ordinary "")
  set(racing "")
  foreach(suite IN LISTS ARGN)
    # A value-parameterised suite's name starts with its instantiation's: "Prefix/Suite".
    list(APPEND ordinary "${suite}*" "*/${suite}*")
    list(APPEND racing "${suite}*Concurren*" "*/${suite}*Concurren*")
  endforeach()
  list(JOIN ordinary ":" ordinary)
  list(JOIN racing ":" racing)
  set(properties TIMEOUT ${TOVIN_TEST_TIMEOUT} ENVIRONMENT "${environment}"
    ENVIRONMENT_MODIFICATION "ONEDNN_MAX_CPU_ISA=set:AVX2" LABELS avx2)
  gtest_discover_tests(${target}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 120
    TEST_PREFIX "avx2."
    TEST_LIST ${target}_avx2
    TEST_FILTER "${ordinary}-${TOVIN_CONCURRENCY_TESTS}"
    PROPERTIES ${properties})
  gtest_discover_tests(${target}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 120
    TEST_PREFIX "avx2."
    TEST_LIST ${target}_avx2_concurrency
    TEST_FILTER "${racing}"
    PROPERTIES ${properties})
  # gtest_discover_tests passes each property a single value, so the second label is given
  # by a script CTest reads after the lists it wrote.
  set(labels "${CMAKE_CURRENT_BINARY_DIR}/${target}_avx2_labels.cmake")
  file(WRITE "${labels}"
    "if(${target}_avx2_concurrency)\n"
    "  set_tests_properties(\${${target}_avx2_concurrency} PROPERTIES LABELS \"avx2;concurrency\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels}")
endfunction()
