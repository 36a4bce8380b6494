# The fuzz targets (tests/fuzz/): a clang sub-build inside this build tree, and one test per
# target that replays the target's seed corpus and then searches for about 20 seconds. A long
# session is `scripts/fuzz TARGET SECONDS`.
find_program(QEL_CLANGXX NAMES clang++ clang++-14)
find_program(QEL_CLANG NAMES clang clang-14)
if(NOT QEL_CLANGXX OR NOT QEL_CLANG)
  message(WARNING "fuzz targets cannot be built: clang missing (run scripts/setup)")
  add_test(NAME fuzz_setup_missing COMMAND ${CMAKE_COMMAND} -E false)
  set_tests_properties(fuzz_setup_missing PROPERTIES LABELS fuzz)
  return()
endif()

include(ExternalProject)
set(QEL_FUZZ_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
set(QEL_FUZZ_BINARY_DIR ${PROJECT_BINARY_DIR}/fuzz)
# The harnesses are named by their files; the same glob decides which tests exist.
file(GLOB QEL_FUZZ_HARNESS_FILES CONFIGURE_DEPENDS ${QEL_FUZZ_SOURCE_DIR}/*_fuzz.cpp)
set(QEL_FUZZ_TARGETS)
foreach(src IN LISTS QEL_FUZZ_HARNESS_FILES)
  get_filename_component(name ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${name})
  list(APPEND QEL_FUZZ_TARGETS ${name})
endforeach()

# Always handed to the sub-build's own Ninja, which knows what changed; a no-op costs little.
ExternalProject_Add(qel_fuzz
  SOURCE_DIR ${QEL_FUZZ_SOURCE_DIR}
  BINARY_DIR ${QEL_FUZZ_BINARY_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${QEL_CLANGXX} -DCMAKE_C_COMPILER=${QEL_CLANG}
             -DCMAKE_BUILD_TYPE= -DQEL_VERSION=${PROJECT_VERSION}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

set(QEL_FUZZ_WORK_DIR ${PROJECT_BINARY_DIR}/fuzz-work)
foreach(name IN LISTS QEL_FUZZ_TARGETS)
  set(seeds ${QEL_FUZZ_SOURCE_DIR}/corpus/${name})
  set(dict_args)
  if(EXISTS ${QEL_FUZZ_SOURCE_DIR}/dict/${name}.dict)
    set(dict_args -dict=${QEL_FUZZ_SOURCE_DIR}/dict/${name}.dict)
  endif()
  # New inputs go to a corpus in the build tree, never into the seed folder in the source tree;
  # a crash file lands in fuzz-work/<target>/ with the name libFuzzer gives it.
  file(MAKE_DIRECTORY ${QEL_FUZZ_WORK_DIR}/${name}/corpus)
  add_test(NAME fuzz_${name}
    COMMAND ${QEL_FUZZ_BINARY_DIR}/fuzz_${name} -max_total_time=20 -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 -artifact_prefix=${QEL_FUZZ_WORK_DIR}/${name}/ ${dict_args}
            ${QEL_FUZZ_WORK_DIR}/${name}/corpus ${seeds})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endforeach()
