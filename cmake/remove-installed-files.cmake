# cmake -P remove-installed-files.cmake MANIFEST
# Removes every file MANIFEST names. Run by the "uninstall" target.
set(manifest "${CMAKE_ARGV3}")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "${manifest} does not exist: nothing was installed from this build "
                      "(or its list was removed)")
endif()

file(STRINGS "${manifest}" installed_files)
set(failed "")
foreach(file IN LISTS installed_files)
  # DESTDIR was put in front of every path at install time, not in the list.
  set(path "$ENV{DESTDIR}${file}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    file(REMOVE "${path}")
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      list(APPEND failed "${path}")
    else()
      message(STATUS "Removed ${path}")
    endif()
  else()
    message(STATUS "Already gone: ${path}")
  endif()
endforeach()

if(failed)
  list(JOIN failed "\n  " failed)
  message(FATAL_ERROR "Could not remove (do you need root?):\n  ${failed}")
endif()
