# cmake -P remove-installed-files.cmake MANIFEST [CREATED_DIRECTORIES]
# Removes every file MANIFEST names, then each directory CREATED_DIRECTORIES
# names (those the install made, with DESTDIR as it was then) that is empty
# now, the deepest first. Run by the "uninstall" target.
set(manifest "${CMAKE_ARGV3}")
set(created_record "${CMAKE_ARGV4}")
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

# A directory another program has put a file in since stays, with the file.
if(created_record AND EXISTS "${created_record}" AND NOT failed)
  file(STRINGS "${created_record}" created_directories)
  list(SORT created_directories)
  list(REVERSE created_directories)
  foreach(directory IN LISTS created_directories)
    if(IS_DIRECTORY "${directory}" AND NOT IS_SYMLINK "${directory}")
      file(GLOB entries LIST_DIRECTORIES true "${directory}/*" "${directory}/.*")
      if(NOT entries)
        file(REMOVE_RECURSE "${directory}")
        message(STATUS "Removed the empty directory ${directory}")
      endif()
    endif()
  endforeach()
  file(REMOVE "${created_record}")
endif()

if(failed)
  list(JOIN failed "\n  " failed)
  message(FATAL_ERROR "Could not remove (do you need root?):\n  ${failed}")
endif()
