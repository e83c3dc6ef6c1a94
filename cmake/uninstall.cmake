# `cmake --build BUILD --target uninstall` removes what the last
# `cmake --install BUILD` put in place, as listed in its install_manifest.txt.
# Directories are left alone: they may hold other software's files.
if(NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND "${CMAKE_COMMAND}" -P "${CMAKE_CURRENT_LIST_DIR}/remove-installed-files.cmake"
            "${PROJECT_BINARY_DIR}/install_manifest.txt"
    COMMENT "Removing the files listed in install_manifest.txt"
    VERBATIM)
endif()
