# The app's layers keep their order: base < proxy < page < tasks < worker < shell. Nothing below
# the shell may include its headers, or the worker library would need GTK to build, and a layer
# that includes one above it makes the two one tangle. The compiler cannot tell, since all
# layers share one include folder, so this test reads the include lines.
add_test(NAME layers_of_the_app_keep_their_order
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}/app -P ${CMAKE_CURRENT_SOURCE_DIR}/support/check_layers.cmake)
set_tests_properties(layers_of_the_app_keep_their_order PROPERTIES LABELS build TIMEOUT 60)
