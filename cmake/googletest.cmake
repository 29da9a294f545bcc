# GoogleTest for a test folder: include() it from each folder that builds tests.
# A native build uses Debian's packaged library (found again in each folder, since imported
# targets are only seen below the folder that found them). A cross build has no packages for the
# target, so the first folder that asks builds GoogleTest from Debian's sources (the googletest
# package puts them in /usr/src/googletest); the targets it makes are seen everywhere.
if(CMAKE_CROSSCOMPILING)
  if(NOT TARGET gtest_main)
    if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
      message(FATAL_ERROR "GoogleTest sources missing: install the Debian package googletest")
    endif()
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Test code is compiled without optimisation, in every build type: it is neither shipped nor
# measured, the code it tests keeps the build's optimisation, and optimising the test files (their
# GoogleTest and JSON templates above all) took more than half of each build's compile time.
add_compile_options(-O0)

# qel_discover_tests(target [TEST_PREFIX prefix] [DISCOVERY_TIMEOUT s] [PROPERTIES name value...])
# registers a GoogleTest program with CTest and lists it in <build>/test_programs/<target>, which
# scripts/test reads to build the programs and run each of them whole.
# In a plain native build each test is a CTest test of its own (gtest_discover_tests), so that a
# failing or hanging test is seen alone. Under Wine every start of a program is a Wine process
# start, which per test took most of the Windows test time, and in a sanitizer build every start
# pays the sanitizer's own; there (the plain build having shown each test passing alone) the
# program runs whole, in random order, as one CTest test (its output names each failing test),
# with a time limit for the whole program.
function(qel_discover_tests target)
  cmake_parse_arguments(ARG "" "TEST_PREFIX;DISCOVERY_TIMEOUT" "PROPERTIES" ${ARGN})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test_programs/${target}
       CONTENT "$<TARGET_FILE:${target}>\n")
  if(NOT CMAKE_CROSSCOMPILING AND NOT QELOEM_SANITIZE)
    gtest_discover_tests(${target} ${ARGN})
    return()
  endif()
  set(properties "")
  set(rest ${ARG_PROPERTIES})
  while(rest)
    list(POP_FRONT rest name value)
    if(NOT name STREQUAL "TIMEOUT")
      list(APPEND properties ${name} ${value})
    endif()
  endwhile()
  add_test(NAME ${ARG_TEST_PREFIX}${target}
           COMMAND ${target} --gtest_shuffle --gtest_brief=1)
  # A whole program is among the longest tests: started first, it leaves no processor idle at
  # the end of a parallel run.
  set_tests_properties(${ARG_TEST_PREFIX}${target} PROPERTIES TIMEOUT 900 COST 50 ${properties})
  if(CMAKE_CROSSCOMPILING)
    # wine-run runs a GoogleTest program once more if Wine itself died of a signal (see there).
    set_property(TEST ${ARG_TEST_PREFIX}${target} APPEND PROPERTY
                 ENVIRONMENT_MODIFICATION WINE_RUN_RETRY_WINE_CRASH=set:1)
  endif()
endfunction()
