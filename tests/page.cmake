# The page's own tests: Vitest for the stores and helpers, and the built page driven in
# Chromium. Both need the npm packages that scripts/setup installs into web/node_modules.
find_program(QEL_NODE node)
set(QEL_WEB_DIR ${PROJECT_SOURCE_DIR}/web)

# Without Node.js or the page's packages the page tests cannot run; say so as a failing test
# instead of leaving them out quietly.
if(NOT QEL_NODE OR NOT EXISTS ${QEL_WEB_DIR}/node_modules/vite/bin/vite.js)
  message(WARNING "page tests cannot run: node or web/node_modules missing (run scripts/setup)")
  add_test(NAME page_setup_missing COMMAND ${CMAKE_COMMAND} -E false)
  set_tests_properties(page_setup_missing PROPERTIES LABELS page)
  return()
endif()

set(QEL_PAGE_TEST_DIR ${PROJECT_BINARY_DIR}/page-test)
set(QEL_E2E_ARTIFACTS ${PROJECT_BINARY_DIR}/e2e-artifacts)

add_test(NAME page_unit
  COMMAND ${QEL_NODE} ${QEL_WEB_DIR}/node_modules/vitest/vitest.mjs run --root ${QEL_WEB_DIR}
  WORKING_DIRECTORY ${QEL_WEB_DIR})
set_tests_properties(page_unit PROPERTIES LABELS page TIMEOUT 120)

# The browser tests run against a build of the current page source of their own, so they never
# test a stale page and do not depend on how the program embeds it.
add_test(NAME page_build
  COMMAND ${QEL_NODE} ${QEL_WEB_DIR}/node_modules/vite/bin/vite.js build --logLevel warn
          --outDir ${QEL_PAGE_TEST_DIR}
  WORKING_DIRECTORY ${QEL_WEB_DIR})
set_tests_properties(page_build PROPERTIES LABELS page TIMEOUT 120 FIXTURES_SETUP qel_page_build)

file(GLOB QEL_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/*.test.mjs)
foreach(test_file IN LISTS QEL_E2E_TESTS)
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME page_e2e_${test_name}
    COMMAND ${QEL_NODE} --test --test-reporter=spec ${test_file}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
  # Browsers and the program's own window take turns: a web view starting up beside several
  # busy browsers was seen never to load its page.
  set_tests_properties(page_e2e_${test_name} PROPERTIES
    LABELS page
    RESOURCE_LOCK display
    TIMEOUT 180
    FIXTURES_REQUIRED qel_page_build
    ENVIRONMENT "QEL_PAGE_DIR=${QEL_PAGE_TEST_DIR};QEL_E2E_ARTIFACTS=${QEL_E2E_ARTIFACTS}")
endforeach()

# Playback through the program's own media proxy needs the server built alone.
foreach(test_name IN ITEMS proxy-route player-faults)
  if(TEST page_e2e_${test_name} AND TARGET qel_page_proxy_server)
    set_property(TEST page_e2e_${test_name} APPEND PROPERTY ENVIRONMENT
      "QEL_PAGE_PROXY_SERVER=$<TARGET_FILE:qel_page_proxy_server>")
  endif()
endforeach()

# Real playback makes its segments with ffmpeg and plays them in real time; give it room on a
# busy machine.
if(TEST page_e2e_player)
  set_tests_properties(page_e2e_player PROPERTIES TIMEOUT 300)
endif()
# Sixteen upstream faults, each climbed to the player's error overlay through the real proxy, in
# one tab: 140 s at load 10 to 25 on eight cores, most of it the silent rows' waits for the
# proxy's 1 s limit, which no page clock shortens. The limit stays where the old file's 225 s at
# load 40 put it, since a two-core machine has not been measured.
if(TEST page_e2e_player-faults)
  set_tests_properties(page_e2e_player-faults PROPERTIES TIMEOUT 480)
endif()
