# How a Qt Test program is registered with ctest; included by every folder
# that defines suites.
include_guard(GLOBAL)

# torvane_add_qt_test(NAME [FUNCTIONS f...] [ENVIRONMENT VAR=VALUE...])
# Registers the Qt Test program NAME: one entry NAME, or with FUNCTIONS one
# entry NAME:f for each (with its whole table), so that ctest runs a long
# suite's functions side by side. The build then checks that FUNCTIONS are
# the program's test functions, every one of them, so none is left unrun.
# The entries go to NAME_TESTS in the caller's scope, for the properties set
# afterwards (labels, cost, time-outs) to reach them all.
function(torvane_add_qt_test name)
  cmake_parse_arguments(arg "" "" "FUNCTIONS;ENVIRONMENT" ${ARGN})
  set(entries)
  if(arg_FUNCTIONS)
    foreach(f IN LISTS arg_FUNCTIONS)
      add_test(NAME ${name}:${f} COMMAND ${name} ${f})
      list(APPEND entries ${name}:${f})
    endforeach()
    string(REPLACE ";" "," listed "${arg_FUNCTIONS}")
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DSUITE=$<TARGET_FILE:${name}> -DFUNCTIONS=${listed}
              -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/qt_test_functions.cmake
      VERBATIM)
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(entries ${name})
  endif()
  set(env QT_QPA_PLATFORM=offscreen ${arg_ENVIRONMENT})
  # Qt Test says a function was skipped only in its output: totals with a
  # skip and no failure make the entry a skip to ctest, so that scripts/test
  # can tell it from a pass. A failure stays a failure, whatever was skipped.
  set_tests_properties(${entries} PROPERTIES
    ENVIRONMENT "${env}"
    SKIP_REGULAR_EXPRESSION "Totals: [0-9]+ passed, 0 failed, [1-9][0-9]* skipped"
    TIMEOUT 300)
  set(${name}_TESTS ${entries} PARENT_SCOPE)
endfunction()
