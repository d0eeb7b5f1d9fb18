# Run by the build after a suite registered per function is linked: the
# functions ctest runs (FUNCTIONS, comma-separated) must be exactly the
# program's test functions (SUITE -functions).
# Usage: cmake -DSUITE=PROGRAM -DFUNCTIONS=a,b,c -P qt_test_functions.cmake
set(ENV{QT_QPA_PLATFORM} offscreen)
set(ENV{ASAN_OPTIONS} detect_leaks=0)
execute_process(COMMAND ${SUITE} -functions
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SUITE} -functions failed (${rc}): ${err}")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\(\\)" found "${out}")
list(TRANSFORM found REPLACE "\\(\\)$" "")
string(REPLACE "," ";" listed "${FUNCTIONS}")
set(unlisted ${found})
list(REMOVE_ITEM unlisted ${listed})
set(gone ${listed})
list(REMOVE_ITEM gone ${found})
if(unlisted OR gone)
  get_filename_component(name ${SUITE} NAME)
  message(FATAL_ERROR "${name}: the functions registered with ctest (tests/CMakeLists.txt, ui/CMakeLists.txt) "
    "differ from the program's: not registered: ${unlisted}; not in the program: ${gone}")
endif()
