# The clients' bash completions, kept by hand under completions/ and
# installed where bash-completion loads a command's completion on demand: a
# file named after the command in share/bash-completion/completions (below
# /usr by the Debian package, below the install prefix otherwise).
set(ORV_COMPLETIONS orv-plate orv-plate-batch orv-sign orv-token)
set(ORV_COMPLETION_DIR "${PROJECT_SOURCE_DIR}/completions")
set(ORV_INSTALL_BASH_COMPLETIONDIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    CACHE STRING "Where the bash completions are installed, below the prefix")

list(TRANSFORM ORV_COMPLETIONS PREPEND "${ORV_COMPLETION_DIR}/" OUTPUT_VARIABLE completion_files)
install(FILES ${completion_files} DESTINATION "${ORV_INSTALL_BASH_COMPLETIONDIR}" COMPONENT clients)
