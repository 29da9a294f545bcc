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
