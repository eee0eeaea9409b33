# The windowed application under Xvfb with a D-Bus session: the real executable built with
# a small fixture page table of its own.
zarn_page_table(zarn_pages_fixture ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/window-pages OBJECT)
add_executable(zarn-library-app-fixture ${CMAKE_SOURCE_DIR}/src/main.cpp $<TARGET_OBJECTS:zarn_pages_fixture>)
zarn_app_executable(zarn-library-app-fixture)

# The probe build: the real pages with one more script after theirs (the layout check and
# the probe of fixtures/window-probe), which tells the window tests what the page shows.
set(ZARN_PROBE_PAGES ${CMAKE_BINARY_DIR}/probe-pages)
file(GLOB ZARN_REAL_PAGES RELATIVE ${CMAKE_SOURCE_DIR}/dist-suite CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist-suite/*)
foreach(page IN LISTS ZARN_REAL_PAGES)
  if(NOT page STREQUAL "index.html")
    configure_file(${CMAKE_SOURCE_DIR}/dist-suite/${page} ${ZARN_PROBE_PAGES}/${page} COPYONLY)
  endif()
endforeach()
file(READ ${CMAKE_SOURCE_DIR}/dist-suite/index.html ZARN_PROBE_INDEX)
string(REPLACE "<script src=\"suite-ui.js\"></script>" "<script src=\"suite-ui.js\"></script>\n<script src=\"probe.js\"></script>"
       ZARN_PROBE_INDEX "${ZARN_PROBE_INDEX}")
file(CONFIGURE OUTPUT ${ZARN_PROBE_PAGES}/index.html CONTENT "${ZARN_PROBE_INDEX}" @ONLY)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/pages/layout-check.js ZARN_PROBE_CHECK)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/window-probe/probe.js ZARN_PROBE_SCRIPT)
file(CONFIGURE OUTPUT ${ZARN_PROBE_PAGES}/probe.js CONTENT "${ZARN_PROBE_CHECK}${ZARN_PROBE_SCRIPT}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist-suite/index.html
             ${CMAKE_CURRENT_SOURCE_DIR}/pages/layout-check.js ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/window-probe/probe.js)
zarn_page_table(zarn_pages_probe ${ZARN_PROBE_PAGES} OBJECT)
add_executable(zarn-library-app-probe ${CMAKE_SOURCE_DIR}/src/main.cpp $<TARGET_OBJECTS:zarn_pages_probe>)
zarn_app_executable(zarn-library-app-probe)

find_program(ZARN_XVFB_RUN xvfb-run)
find_program(ZARN_DBUS_RUN_SESSION dbus-run-session)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst)

file(GLOB ZARN_WINDOW_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/window/*.cpp)
if(ZARN_WINDOW_TESTS AND ZARN_XVFB_RUN AND ZARN_DBUS_RUN_SESSION)
  add_executable(window_tests ${ZARN_WINDOW_TESTS})
  target_link_libraries(window_tests PRIVATE zarn_test_support GTest::gtest_main PkgConfig::X11)
  target_compile_definitions(window_tests PRIVATE
    ZARN_FIXTURE_EXE="$<TARGET_FILE:zarn-library-app-fixture>"
    ZARN_PROBE_EXE="$<TARGET_FILE:zarn-library-app-probe>"
    ZARN_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/artifacts")
  add_dependencies(window_tests zarn-library-app-fixture zarn-library-app-probe)
  add_test(NAME window.xvfb
    COMMAND ${ZARN_XVFB_RUN} -a -s "-screen 0 1600x1000x24"
            ${ZARN_DBUS_RUN_SESSION} -- $<TARGET_FILE:window_tests>)
  # The twenty window tests take about 6 minutes on a quiet machine and over 10 at load 40; a
  # sanitizer build runs them several times slower (the harness's guards scale alike).
  set(ZARN_WINDOW_TIMEOUT 1200)
  if(ZARN_SANITIZE STREQUAL "tsan")
    set(ZARN_WINDOW_TIMEOUT 3000)
  elseif(ZARN_SANITIZE)
    set(ZARN_WINDOW_TIMEOUT 2400)
  endif()
  set_tests_properties(window.xvfb PROPERTIES RESOURCE_LOCK loopback_port TIMEOUT ${ZARN_WINDOW_TIMEOUT}
                       FIXTURES_REQUIRED test_ca)
endif()

# Unit tests read the fixture page table too, so that serving is checked against known bytes.
if(TARGET unit_tests)
  target_sources(unit_tests PRIVATE $<TARGET_OBJECTS:zarn_pages_fixture>)
endif()

# What the accessibility bus shows of a window: the window tests read the real pages' texts
# and find their controls through it.
if(TARGET window_tests)
  pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
  add_executable(page-text-probe ${CMAKE_CURRENT_SOURCE_DIR}/probe/page_text_probe.cpp)
  target_link_libraries(page-text-probe PRIVATE PkgConfig::ATSPI)
  target_compile_definitions(window_tests PRIVATE ZARN_PAGE_TEXT_PROBE="$<TARGET_FILE:page-text-probe>")
  add_dependencies(window_tests page-text-probe)
endif()
