# The window shell sits on top of everything else: nothing below it may include its headers,
# or the worker library would need GTK to build. The compiler cannot tell, since both libraries
# share one include folder, so this test reads the include lines.
add_test(NAME layers_shell_headers_stay_in_the_shell
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}/app -P ${CMAKE_CURRENT_SOURCE_DIR}/support/check_layers.cmake)
set_tests_properties(layers_shell_headers_stay_in_the_shell PROPERTIES LABELS build TIMEOUT 60)
