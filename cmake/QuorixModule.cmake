# quorix_module(<name> SOURCES <files...> [LINKS <targets...>])
#   Declares the library quorix_<name>, one per module. Its link list is the modules it is built
#   against; quorix_support comes with every module but itself.
# quorix_test(<name> [WIDGETS] SOURCES <files...> [LINKS <targets...>])
#   Declares the test program test_<name>, run by ctest one GoogleTest case at a time. WIDGETS
#   gives it a QApplication instead of a QCoreApplication, for tests of windows.

set(QUORIX_WARNINGS -Wall -Wextra -Wpedantic)

function(quorix_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LINKS" ${ARGN})
  set(target quorix_${name})
  add_library(${target} ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${QUORIX_WARNINGS})
  if(NOT name STREQUAL "support")
    target_link_libraries(${target} PUBLIC quorix_support)
  endif()
  if(M_LINKS)
    target_link_libraries(${target} PUBLIC ${M_LINKS})
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
endfunction()

function(quorix_test name)
  cmake_parse_arguments(T "WIDGETS" "" "SOURCES;LINKS" ${ARGN})
  set(target test_${name})
  add_executable(${target} ${T_SOURCES})
  target_compile_options(${target} PRIVATE ${QUORIX_WARNINGS})
  if(T_WIDGETS)
    target_link_libraries(${target} PRIVATE quorix_test_main_widgets ${T_LINKS})
  else()
    target_link_libraries(${target} PRIVATE quorix_test_main ${T_LINKS})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
