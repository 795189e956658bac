# One static library per folder: every .cc below the folder except tests/,
# globbed so that adding a unit needs no edit here.
function(qel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  list(FILTER sources EXCLUDE REGEX "/tests/")
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One test executable per tests/<unit>_test.cc, so a unit's tests build and
# run on their own. DEPS: what the tests need beyond the library.
function(qel_tests library)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc")
  foreach(test ${tests})
    get_filename_component(unit ${test} NAME_WE)
    set(target ${library}_${unit})
    add_executable(${target} ${test})
    target_link_libraries(${target} PRIVATE ${library} ${ARG_DEPS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      QEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()
