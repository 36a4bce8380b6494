# The app's layers keep their order: base < proxy < page < tasks < worker < shell. Nothing below
# the shell may include its headers, or the worker library would need GTK to build, and a layer
# that includes one above it makes the two one tangle. The compiler cannot tell, since all
# layers share one include folder, so this test reads the include lines.
add_test(NAME layers_of_the_app_keep_their_order
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}/app -P ${CMAKE_CURRENT_SOURCE_DIR}/support/check_layers.cmake)
set_tests_properties(layers_of_the_app_keep_their_order PROPERTIES LABELS build TIMEOUT 60)

# Inside the core, each client of an outside service sits on the HTTP client and the shared
# files alone: no two of the REST, GraphQL and chat clients include each other, and what needs
# two of them sits above both. Read from the include lines like the check above.
add_test(NAME layers_core_clients_stay_apart
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}/core -P ${CMAKE_CURRENT_SOURCE_DIR}/support/check_core_clients.cmake)
set_tests_properties(layers_core_clients_stay_apart PROPERTIES LABELS build TIMEOUT 60)
