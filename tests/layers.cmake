# The window shell sits on top of everything else: nothing below it may include its headers,
# or the worker library would need GTK to build. The compiler cannot tell, since both libraries
# share one include folder, so this test reads the include lines.
add_test(NAME layers_shell_headers_stay_in_the_shell
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}/app -P ${CMAKE_CURRENT_SOURCE_DIR}/support/check_layers.cmake)
set_tests_properties(layers_shell_headers_stay_in_the_shell PROPERTIES LABELS build TIMEOUT 60)

# Inside the core, each client of an outside service sits on the HTTP client and the shared
# files alone: no two of the REST, GraphQL and chat clients include each other, and what needs
# two of them sits above both. Read from the include lines like the check above.
add_test(NAME layers_core_clients_stay_apart
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}/core -P ${CMAKE_CURRENT_SOURCE_DIR}/support/check_core_clients.cmake)
set_tests_properties(layers_core_clients_stay_apart PROPERTIES LABELS build TIMEOUT 60)
