# Installs orv and orv::client for other projects: the headers, the two
# static libraries, a CMake package exporting orv::orv and orv::client and a
# pkg-config file for each, all in the "development" component. The clients'
# own install rules stand in client/CMakeLists.txt.
include(CMakePackageConfigHelpers)

set(ORV_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/orv"
    CACHE STRING "Where the orv CMake package files are installed, below the prefix")
set(ORV_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    CACHE STRING "Where orv.pc and orv-client.pc are installed, below the prefix")

# The include directory is named again here, not only in the target's
# INSTALL_INTERFACE, so that a changed CMAKE_INSTALL_INCLUDEDIR still reaches
# the exported target.
install(TARGETS orv EXPORT orvTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/orv/include/orv"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  COMPONENT development
  FILES_MATCHING PATTERN "*.h"
)
# version.h is generated, so it comes from the build tree, next to the rest.
get_target_property(ORV_LIBRARY_BINARY_DIR orv BINARY_DIR)
install(FILES "${ORV_LIBRARY_BINARY_DIR}/generated/orv/version.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orv"
  COMPONENT development
)

install(EXPORT orvTargets
  NAMESPACE orv::
  FILE orvTargets.cmake
  DESTINATION "${ORV_INSTALL_CMAKEDIR}"
  COMPONENT development
)

# orv::client has an export set of its own because it needs libcurl: the
# package config loads it only when libcurl is found, so that a program that
# uses orv alone never has to install libcurl's development files. Only the
# public header is installed; the engine's inner headers in orv-client/src
# serve this tree's tools and tests.
install(TARGETS orv_client EXPORT orvClientTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/orv-client/include/orv"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  COMPONENT development
  FILES_MATCHING PATTERN "*.h"
)
install(EXPORT orvClientTargets
  NAMESPACE orv::
  FILE orvClientTargets.cmake
  DESTINATION "${ORV_INSTALL_CMAKEDIR}"
  COMPONENT development
)
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/orvConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/orvConfig.cmake"
  INSTALL_DESTINATION "${ORV_INSTALL_CMAKEDIR}"
  NO_SET_AND_CHECK_MACRO
)
# Before 1.0 a minor release may change the interface, so only releases that
# share major and minor number are offered for a requested version.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/package/orvConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMinorVersion
)
install(FILES
  "${PROJECT_BINARY_DIR}/package/orvConfig.cmake"
  "${PROJECT_BINARY_DIR}/package/orvConfigVersion.cmake"
  DESTINATION "${ORV_INSTALL_CMAKEDIR}"
  COMPONENT development
)

function(orv_pkgconfig_path result directory)
  if(IS_ABSOLUTE "${directory}")
    set(${result} "${directory}" PARENT_SCOPE)
  else()
    set(${result} "\${prefix}/${directory}" PARENT_SCOPE)
  endif()
endfunction()

# orv.pc and orv-client.pc find their prefix from its own location, so the installed tree stays
# usable when `cmake --install --prefix` or DESTDIR puts it somewhere other
# than CMAKE_INSTALL_PREFIX.
if(IS_ABSOLUTE "${ORV_INSTALL_PKGCONFIGDIR}")
  set(ORV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ORV_PC_PREFIX_FROM_PCFILEDIR
       "/prefix/${ORV_INSTALL_PKGCONFIGDIR}" "/prefix")
  string(REGEX REPLACE "/$" "" ORV_PC_PREFIX_FROM_PCFILEDIR "${ORV_PC_PREFIX_FROM_PCFILEDIR}")
  set(ORV_PC_PREFIX "\${pcfiledir}/${ORV_PC_PREFIX_FROM_PCFILEDIR}")
endif()
orv_pkgconfig_path(ORV_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
orv_pkgconfig_path(ORV_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")

foreach(pc_file IN ITEMS orv orv-client)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/${pc_file}.pc.in" "${PROJECT_BINARY_DIR}/package/${pc_file}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/package/${pc_file}.pc" DESTINATION "${ORV_INSTALL_PKGCONFIGDIR}"
    COMPONENT development)
endforeach()

# Debian keeps a package's licence as share/doc/<package>/copyright; the
# directories are named after the two packages that cmake/debian-package.cmake
# makes, so a plain install lays the files out the same way.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/orv-plate" RENAME copyright COMPONENT clients)
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/liborv-dev" RENAME copyright COMPONENT development)
# The systemd unit orv-plate-batch(1) points to, where Debian keeps a
# package's examples.
install(FILES "${PROJECT_SOURCE_DIR}/examples/orv-plate-batch-follow.service"
              "${PROJECT_SOURCE_DIR}/examples/orv-plate-batch-fleet.service"
              "${PROJECT_SOURCE_DIR}/examples/orv-plate-batch-fleet.yaml"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/orv-plate/examples" COMPONENT clients)
