# `cmake --build BUILD --target uninstall` removes what the last
# `cmake --install BUILD` put in place, as listed in its install_manifest.txt,
# and then the directories that install made (install_created_directories.txt)
# once they are empty. Directories that were there before are left alone:
# they may hold other software's files.
if(NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND "${CMAKE_COMMAND}" -P "${CMAKE_CURRENT_LIST_DIR}/remove-installed-files.cmake"
            "${PROJECT_BINARY_DIR}/install_manifest.txt" "${PROJECT_BINARY_DIR}/install_created_directories.txt"
    COMMENT "Removing the files listed in install_manifest.txt"
    VERBATIM)
endif()

# Every directory an install rule of this project writes to, and each of its
# parents up to the prefix (the prefix included), relative to the prefix
# unless the setting made one absolute.
set(orv_destinations
  "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_LIBDIR}" "${CMAKE_INSTALL_INCLUDEDIR}/orv"
  "${ORV_INSTALL_CMAKEDIR}" "${ORV_INSTALL_PKGCONFIGDIR}" "${CMAKE_INSTALL_MANDIR}/man1"
  "${ORV_INSTALL_BASH_COMPLETIONDIR}" "${CMAKE_INSTALL_DATAROOTDIR}/doc/orv-plate/examples"
  "${CMAKE_INSTALL_DATAROOTDIR}/doc/liborv-dev")
set(orv_install_directories ".")
foreach(destination IN LISTS orv_destinations)
  set(directory "${destination}")
  while(NOT directory STREQUAL "" AND NOT directory STREQUAL "/" AND NOT directory STREQUAL ".")
    list(APPEND orv_install_directories "${directory}")
    get_filename_component(directory "${directory}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES orv_install_directories)
file(WRITE "${PROJECT_BINARY_DIR}/note-created-directories.cmake" "\
# Written by cmake/uninstall.cmake: notes which of the install's directories
# do not exist yet, beside the paths noted by earlier installs of this build.
set(record \"${PROJECT_BINARY_DIR}/install_created_directories.txt\")
set(created \"\")
if(EXISTS \"\${record}\")
  file(STRINGS \"\${record}\" created)
endif()
foreach(directory IN ITEMS ${orv_install_directories})
  if(IS_ABSOLUTE \"\${directory}\")
    set(path \"\$ENV{DESTDIR}\${directory}\")
  elseif(directory STREQUAL \".\")
    set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  else()
    set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${directory}\")
  endif()
  if(NOT EXISTS \"\${path}\")
    list(APPEND created \"\${path}\")
  endif()
endforeach()
list(REMOVE_DUPLICATES created)
list(JOIN created \"\\n\" text)
file(WRITE \"\${record}\" \"\${text}\\n\")
")
