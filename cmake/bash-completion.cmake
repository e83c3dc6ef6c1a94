# The clients' bash completions: each is made at build time from its
# template under completions/ and the tool's own option table (see
# client/manual/write_manuals.cpp), and installed where bash-completion
# loads a command's completion on demand: a file named after the command in
# share/bash-completion/completions (below /usr by the Debian package, below
# the install prefix otherwise).
set(ORV_COMPLETIONS orv-plate orv-plate-batch orv-sign orv-token)
set(ORV_COMPLETION_DIR "${PROJECT_BINARY_DIR}/completions")
set(ORV_INSTALL_BASH_COMPLETIONDIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    CACHE STRING "Where the bash completions are installed, below the prefix")

set(completion_files "")
foreach(tool IN LISTS ORV_COMPLETIONS)
  set(template "${PROJECT_SOURCE_DIR}/completions/${tool}.in")
  add_custom_command(OUTPUT "${ORV_COMPLETION_DIR}/${tool}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${ORV_COMPLETION_DIR}"
    COMMAND orv-write-manuals completion ${tool} "${template}" "${ORV_COMPLETION_DIR}/${tool}"
    DEPENDS orv-write-manuals "${template}"
    VERBATIM)
  list(APPEND completion_files "${ORV_COMPLETION_DIR}/${tool}")
endforeach()
add_custom_target(bash_completions ALL DEPENDS ${completion_files})
install(FILES ${completion_files} DESTINATION "${ORV_INSTALL_BASH_COMPLETIONDIR}" COMPONENT clients)
