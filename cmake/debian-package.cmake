# `cpack -G DEB` in a build directory (or `cmake --workflow --preset package`)
# makes two packages, as Debian splits a program from its development files:
#   orv-plate   the clients and their manual pages
#   liborv-dev  the static libraries orv and orv-client, their headers, the
#               CMake package and orv.pc and orv-client.pc
# The clients' run-time libraries become dependencies through dpkg-shlibdeps
# (dpkg-dev and file must be installed to package, not to build): libpq5
# among them, which orv-plate-batch links for its PostgreSQL store.
set(CPACK_PACKAGE_NAME "orv-plate")
set(CPACK_PACKAGE_VENDOR "the orv-plate developers")
set(CPACK_PACKAGE_CONTACT "the orv-plate developers <orv-plate@example.com>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL clients development)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Debian's control files have no licence field; the licence travels as
# share/doc/<package>/copyright (see cmake/install.cmake).

set(CPACK_DEBIAN_CLIENTS_PACKAGE_NAME "orv-plate")
set(CPACK_DEBIAN_CLIENTS_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_CLIENTS_PACKAGE_SHLIBDEPS ON)
# libcurl checks the server against the system's CA bundle; without it every
# HTTPS request fails.
set(CPACK_DEBIAN_CLIENTS_PACKAGE_RECOMMENDS "ca-certificates")
# CPack puts the project's description above each as the summary line.
set(CPACK_DEBIAN_CLIENTS_DESCRIPTION
  "orv-plate sends a photograph of a licence plate to a plate recognition web
service over HTTPS and prints the answer; orv-plate-batch sends many, with
retries, a rate limit and one JSON line per photo; orv-token prints an access
token obtained from client credentials; orv-sign prints the signed headers of
one request for that service. MIT licence.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "liborv-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
# orv needs libcrypto's development files, orv::client libcurl's as well.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libssl-dev, libcurl4-openssl-dev, libsimdjson-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "The C++20 libraries under orv-plate: orv (request signing, URL, Base64 and
file helpers; liborv.a, linking libcrypto only) and orv::client (plate
recognition from a program over kept HTTPS connections; liborv-client.a,
linking libcurl), with their headers, a CMake package exporting orv::orv and
orv::client, and orv.pc and orv-client.pc for pkg-config. MIT licence.")

include(CPack)
