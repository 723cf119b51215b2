# The test lanes: every test discovered from prorescue_tests is labelled
# fast or slow, and the Windows lane runs the suites that drive the tool as
# a process again, against prorescue.exe under Wine. Included from the top
# CMakeLists.txt where the tests are built.
include(GoogleTest)

if(CMAKE_VERSION VERSION_LESS 3.25)
  # Discovery takes a test filter from 3.25 on; before, the tests form one
  # unlabelled lane.
  message(STATUS "CMake ${CMAKE_VERSION}: the fast, slow and Windows lanes need 3.25")
  gtest_discover_tests(prorescue_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  return()
endif()

# The lanes come from one list, tests/lanes.txt, which the cross-check
# reads too: lane_filter(LANE VAR) sets VAR to the GoogleTest filter of the
# patterns listed in LANE.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/lanes.txt)
file(STRINGS ${PROJECT_SOURCE_DIR}/tests/lanes.txt lane_lines REGEX "^[^# ]")
function(lane_filter lane var)
  set(filter "")
  foreach(line IN LISTS lane_lines)
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(POP_FRONT fields pattern)
    if(NOT lane IN_LIST fields)
      continue()
    endif()
    if(pattern MATCHES "\\.")
      # A pattern of some tests of a suite.
      string(APPEND filter "${pattern}:")
    else()
      # A parameterized suite's tests are named Instances/Suite.Test/Parameter.
      string(APPEND filter "${pattern}.*:*/${pattern}.*:")
    endif()
  endforeach()
  string(REGEX REPLACE ":$" "" filter "${filter}")
  set(${var} "${filter}" PARENT_SCOPE)
endfunction()

# Two lanes: "slow" for what tests/lanes.txt lists so, "fast" for all else,
# so that a suite added or renamed is in the everyday lane (ctest -L fast)
# until it is listed there.
lane_filter(slow slow_filter)
gtest_discover_tests(prorescue_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-${slow_filter}"
  PROPERTIES TIMEOUT 600 LABELS fast)
gtest_discover_tests(prorescue_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "${slow_filter}"
  PROPERTIES TIMEOUT 600 LABELS slow)

# The Windows lane (ctest -L windows): a setup test cross-builds
# prorescue.exe, and the suites that run the tool as a process run again
# against it under Wine, as windows/<test>. Where the cross compiler or
# Wine is missing, one test says so and is skipped.
find_program(PRORESCUE_MINGW_CXX x86_64-w64-mingw32-g++)
find_program(PRORESCUE_WINE NAMES wine64 wine PATHS /usr/lib/wine)
find_program(PRORESCUE_WINESERVER wineserver PATHS /usr/lib/wine)
if(PRORESCUE_MINGW_CXX AND PRORESCUE_WINE AND PRORESCUE_WINESERVER)
  set(lane ${CMAKE_BINARY_DIR}/windows-lane)
  set(lane_script ${PROJECT_SOURCE_DIR}/tests/wine/lane.sh)
  add_test(NAME windows/setup COMMAND bash ${lane_script} setup ${lane}
    ${PROJECT_SOURCE_DIR} ${PRORESCUE_WINE} ${PRORESCUE_WINESERVER})
  add_test(NAME windows/stop COMMAND bash ${lane_script} stop ${lane} ${PRORESCUE_WINESERVER})
  set_tests_properties(windows/setup PROPERTIES FIXTURES_SETUP windows_tool LABELS windows
    TIMEOUT 1800)
  set_tests_properties(windows/stop PROPERTIES FIXTURES_CLEANUP windows_tool LABELS windows)
  lane_filter(windows windows_filter)
  gtest_discover_tests(prorescue_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX windows/
    TEST_FILTER "${windows_filter}" TEST_LIST prorescue_windows_tests
    PROPERTIES TIMEOUT 1200 LABELS windows FIXTURES_REQUIRED windows_tool)
  # Discovered tests take one environment variable each; the rest is
  # given once they are known.
  file(WRITE ${CMAKE_BINARY_DIR}/windows-lane-environment.cmake
    "foreach(test IN LISTS prorescue_windows_tests)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT \""
    "PRORESCUE_TOOL=${lane}/mingw/prorescue.exe;PRORESCUE_TOOL_EMULATOR=${PRORESCUE_WINE};"
    "WINEPREFIX=${lane}/wineprefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;"
    "PRORESCUE_TEST_TIME_SCALE=3\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    ${CMAKE_BINARY_DIR}/windows-lane-environment.cmake)
else()
  add_test(NAME windows/unavailable COMMAND sh -c "echo 'skipped: the Windows lane needs \
MinGW-w64 (g++-mingw-w64-x86-64-win32) and Wine (wine64); install them and configure again'; \
exit 77")
  set_tests_properties(windows/unavailable PROPERTIES LABELS windows SKIP_RETURN_CODE 77)
endif()
