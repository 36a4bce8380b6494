# The build without the window (-DQEL_BUILD_APP=OFF) is a subset of this one: the same targets
# with the same flags, less the shell, the executables and the program tests, so this build
# already compiles and links every target of it. What only that configuration can get wrong is
# its CMake logic (a target linking the shell, a step naming a target that is not there), and
# configuring it finds that in seconds; a link to a missing target is a configure error there.
add_test(NAME build_without_window_configures
  COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${PROJECT_BINARY_DIR}/without-window
          -G ${CMAKE_GENERATOR} -DQEL_BUILD_APP=OFF
          -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
set_tests_properties(build_without_window_configures PROPERTIES LABELS build TIMEOUT 120)
