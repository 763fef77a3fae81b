# Makes Doxygen's manual pages ready to install, as Debian keeps them: each
# page compressed with gzip -9n, and each page that only points at another
# (".so man3/x.3", one per function, type and constant) a symbolic link to
# that page. Pointers named like a bare member ("publish", "id", "qos") are
# left out: they would take names that belong to every library on the system.
#   cmake -DPAGES=<doxygen's man3> -DOUT=<folder> -DGZIP=<gzip> -P ManPages.cmake
file(MAKE_DIRECTORY ${OUT})
file(GLOB pages RELATIVE ${PAGES} ${PAGES}/*.3)
list(LENGTH pages count)
if(count EQUAL 0)
  message(FATAL_ERROR "no manual page in ${PAGES}")
endif()
foreach(page IN LISTS pages)
  file(STRINGS ${PAGES}/${page} first LIMIT_COUNT 1)
  if(first MATCHES "^\\.so man3/(.+)$")
    set(target ${CMAKE_MATCH_1})
    if(NOT page MATCHES "^(vrel_|VREL_|Tarnwell|TARNWELL_|tarnwell)")
      continue()
    endif()
    file(CREATE_LINK ${target}.gz ${OUT}/${page}.gz SYMBOLIC)
  else()
    execute_process(COMMAND ${GZIP} -9nc ${PAGES}/${page} OUTPUT_FILE ${OUT}/${page}.gz COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
