# Sanitizers are a property of each target this tree builds, chosen by one
# cache variable: ORV_SANITIZERS is a -fsanitize list, such as
# "address,undefined", "thread" or "fuzzer-no-link,address,undefined".
# Tests ask `if(ORV_SANITIZERS)` to leave out what a sanitizer's runtime
# cannot share a process with (valgrind) or would be what is measured
# (peak memory), and the consumer test hands the same flags to the projects
# it builds against the installed package.
set(ORV_SANITIZERS "" CACHE STRING
  "Sanitizers for every target of this tree, as a -fsanitize list (empty: none)")

set(ORV_SANITIZER_COMPILE_OPTIONS "")
set(ORV_SANITIZER_LINK_OPTIONS "")
if(ORV_SANITIZERS)
  string(REPLACE "," ";" orv_sanitizer_list "${ORV_SANITIZERS}")
  list(APPEND ORV_SANITIZER_COMPILE_OPTIONS "-fsanitize=${ORV_SANITIZERS}" -fno-omit-frame-pointer)
  # A fault ends the test that met it instead of scrolling past.
  if("address" IN_LIST orv_sanitizer_list OR "undefined" IN_LIST orv_sanitizer_list)
    list(APPEND ORV_SANITIZER_COMPILE_OPTIONS -fno-sanitize-recover=all)
  endif()
  # fuzzer-no-link instruments for coverage only; a fuzz target links
  # libFuzzer itself (fuzz/CMakeLists.txt).
  list(REMOVE_ITEM orv_sanitizer_list fuzzer-no-link)
  if(orv_sanitizer_list)
    list(JOIN orv_sanitizer_list "," orv_linked_sanitizers)
    list(APPEND ORV_SANITIZER_LINK_OPTIONS "-fsanitize=${orv_linked_sanitizers}")
  endif()
endif()

# Gives every target that compiles code below DIRECTORY the sanitizers'
# compile and link options.
function(orv_sanitize_targets directory)
  if(NOT ORV_SANITIZERS)
    return()
  endif()
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE ${ORV_SANITIZER_COMPILE_OPTIONS})
      if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "OBJECT_LIBRARY")
        target_link_options(${target} PRIVATE ${ORV_SANITIZER_LINK_OPTIONS})
      endif()
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    orv_sanitize_targets("${subdirectory}")
  endforeach()
endfunction()
