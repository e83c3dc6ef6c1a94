# The manual pages are roff kept by hand under man/; the build fills in the
# release and, where gzip is at hand, compresses them as Debian installs them.
set(ORV_MAN_PAGES orv-plate.1 orv-plate-batch.1 orv-sign.1 orv-token.1)
set(ORV_MAN_DIR "${PROJECT_BINARY_DIR}/man")

find_program(ORV_GZIP_EXECUTABLE gzip)
set(installed_pages "")
foreach(page IN LISTS ORV_MAN_PAGES)
  configure_file("${PROJECT_SOURCE_DIR}/man/${page}.in" "${ORV_MAN_DIR}/${page}" @ONLY)
  if(ORV_GZIP_EXECUTABLE)
    # -n leaves the name and time out of the header, so the same page
    # always gives the same bytes.
    add_custom_command(OUTPUT "${ORV_MAN_DIR}/${page}.gz"
      COMMAND "${ORV_GZIP_EXECUTABLE}" -9 -n -f -k "${page}"
      WORKING_DIRECTORY "${ORV_MAN_DIR}"
      DEPENDS "${ORV_MAN_DIR}/${page}"
      VERBATIM)
    list(APPEND installed_pages "${ORV_MAN_DIR}/${page}.gz")
  else()
    list(APPEND installed_pages "${ORV_MAN_DIR}/${page}")
  endif()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${installed_pages})
install(FILES ${installed_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT clients)
