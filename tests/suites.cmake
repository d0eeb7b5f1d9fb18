# Qt Test suites as ctest entries.
#
# A long suite runs as one entry per test function ("suite:function"), so that
# ctest -j runs its functions side by side instead of one after another. The
# functions are read from the program itself (-functions) each time ctest
# starts, so none can be left out of a list; a program not built yet, or one
# that cannot list them, stays one entry ("suite"), which then fails as such.
#
# Such a suite's properties are kept on its target and given to each entry
# when they are written:
#   torvane_suite_property(NAME [APPEND] KEY VALUE...)

set(TORVANE_SUITE_PROPERTIES ENVIRONMENT LABELS TIMEOUT COST FIXTURES_REQUIRED)

# The ctest entries of target NAME, registered in the calling directory: one
# per function when BY_FUNCTION is true, else the whole program.
function(torvane_add_suite name by_function)
  if(NOT by_function)
    add_test(NAME ${name} COMMAND ${name})
    return()
  endif()
  set_property(TARGET ${name} PROPERTY TORVANE_BY_FUNCTION ON)
  set_property(GLOBAL APPEND PROPERTY TORVANE_SPLIT_SUITES ${name})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_entries.cmake)
  set(content "set(exe [==[$<TARGET_FILE:${name}>]==])\n")
  foreach(p IN LISTS TORVANE_SUITE_PROPERTIES)
    string(APPEND content "set(prop_${p} [==[$<TARGET_PROPERTY:${name},TORVANE_SUITE_${p}>]==])\n")
  endforeach()
  string(APPEND content "set(name [==[${name}]==])\nset(cmake [==[${CMAKE_COMMAND}]==])\n")
  string(APPEND content "set(properties [==[${TORVANE_SUITE_PROPERTIES}]==])\n")
  file(READ ${PROJECT_SOURCE_DIR}/tests/suite_entries.cmake.in body)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/tests/suite_entries.cmake.in)
  string(APPEND content "${body}")
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# One property of suite NAME, split or not:
#   torvane_suite_property(NAME [APPEND] KEY VALUE...)
function(torvane_suite_property name)
  set(append)
  if(ARGV1 STREQUAL "APPEND")
    set(append APPEND)
    list(REMOVE_AT ARGN 0)
  endif()
  list(POP_FRONT ARGN key)
  get_target_property(split ${name} TORVANE_BY_FUNCTION)
  if(split)
    set_property(TARGET ${name} ${append} PROPERTY TORVANE_SUITE_${key} ${ARGN})
  else()
    set_property(TEST ${name} ${append} PROPERTY ${key} ${ARGN})
  endif()
endfunction()
