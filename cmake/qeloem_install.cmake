# What `cmake --install` puts where (GNUInstallDirs places), in three components:
#   library   the public headers, the library, its CMake package and its pkg-config file
#   programs  morvaxup, qelinfo, qelboard
#   docs      the README, the guides under docs/, the examples, the API reference once built
# `cmake --install <build> --component library` installs the library alone (only the target
# qeloem needs to be built for that).
include(CMakePackageConfigHelpers)

set(QELOEM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qeloem)

install(FILES
  ${PROJECT_SOURCE_DIR}/include/qeloem.h
  ${PROJECT_SOURCE_DIR}/include/lumstage.h
  ${PROJECT_SOURCE_DIR}/include/qeloem_codes.inc
  ${PROJECT_SOURCE_DIR}/include/qeloem_errors.inc
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT library)

install(TARGETS qeloem EXPORT qeloemTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)

# A C program linking the static library needs the C++ runtime: what the C++ compiler links
# beyond what the C compiler links anyway (libstdc++ and libm with GCC and Clang on Debian).
set(QELOEM_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(CMAKE_C_IMPLICIT_LINK_LIBRARIES)
  list(REMOVE_ITEM QELOEM_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
if(NOT BUILD_SHARED_LIBS)
  foreach(lib IN LISTS QELOEM_CXX_RUNTIME)
    target_link_libraries(qeloem INTERFACE $<INSTALL_INTERFACE:${lib}>)
  endforeach()
endif()

install(EXPORT qeloemTargets NAMESPACE qeloem:: DESTINATION ${QELOEM_CMAKE_DIR}
        COMPONENT library)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qeloemConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qeloemConfig.cmake INSTALL_DESTINATION ${QELOEM_CMAKE_DIR})
# The interface is 4.x: a program written for 4.7 runs with any later 4.x.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qeloemConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qeloemConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/qeloemConfigVersion.cmake
        DESTINATION ${QELOEM_CMAKE_DIR} COMPONENT library)

# pkg-config: the paths are taken from where qeloem.pc lies, so an installed tree can move.
file(RELATIVE_PATH QELOEM_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QELOEM_PC_PREFIX_FROM_PCDIR "${QELOEM_PC_PREFIX_FROM_PCDIR}")
set(QELOEM_PC_CFLAGS "")
set(runtime_flags "")
foreach(lib IN LISTS QELOEM_CXX_RUNTIME)
  string(APPEND runtime_flags " -l${lib}")
endforeach()
if(WIN32)
  set(os_flags " -luser32 -lkernel32")
else()
  set(os_flags " -lpthread -lrt")
endif()
if(BUILD_SHARED_LIBS)
  set(QELOEM_PC_LIBS "")
  set(QELOEM_PC_LIBS_PRIVATE "${runtime_flags}${os_flags}")
  if(WIN32)
    set(QELOEM_PC_CFLAGS " -DQELOEM_DLL")
  endif()
else()
  set(QELOEM_PC_LIBS "${runtime_flags}${os_flags}")
  set(QELOEM_PC_LIBS_PRIVATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qeloem.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qeloem.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qeloem.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT library)

# The programs. Beside a shared library they find it from where they are installed.
set(QELOEM_PROGRAMS morvaxup qelinfo qelboard)
if(BUILD_SHARED_LIBS AND NOT WIN32)
  file(RELATIVE_PATH libdir_from_bindir /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${QELOEM_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/${libdir_from_bindir}")
endif()
install(TARGETS ${QELOEM_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

# Documentation: the README, the guides, the examples, and the API reference once the target
# docs has built it.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT docs FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT docs)
install(DIRECTORY ${CMAKE_BINARY_DIR}/docs/api/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/api
        COMPONENT docs OPTIONAL)
