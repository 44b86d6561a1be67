# Shared settings for every target of the project.

function(varnello_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(VARNELLO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# varnello_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A layer library; its headers sit beside its sources and are included as
# "<layer>/Header.h". It publishes its own folder only (through a folder in the
# build tree that holds one link, named after the layer), so that a header of
# another layer can be included only where that layer is linked.
function(varnello_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  get_filename_component(layer "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(published "${PROJECT_BINARY_DIR}/include/${layer}")
  file(MAKE_DIRECTORY "${published}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${published}/${layer}" SYMBOLIC)
  target_include_directories(${name} PUBLIC "${published}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  varnello_warnings(${name})
endfunction()

# varnello_test(NAME SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s]
#               [LAUNCHER program args...])
# One test binary is one CTest test of the same name, run through LAUNCHER when given.
function(varnello_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;LAUNCHER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} varnello_support_testing GTest::gmock
                                                 GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  varnello_warnings(${name})
  add_test(NAME ${name} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${name}>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
endfunction()
