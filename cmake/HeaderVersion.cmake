# Checks at configure time that a public header's version macros
# (<PREFIX>_VERSION_MAJOR, _MINOR, _PATCH) are the project's version.
function(tmb_check_header_version header prefix)
  file(STRINGS "${header}" lines REGEX "^#define ${prefix}_VERSION_(MAJOR|MINOR|PATCH) ")
  foreach(part MAJOR MINOR PATCH)
    set(found "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^#define ${prefix}_VERSION_${part} +([0-9]+)")
        set(found "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    if(NOT found STREQUAL "${PROJECT_VERSION_${part}}")
      message(FATAL_ERROR "${header}: ${prefix}_VERSION_${part} is '${found}', "
                          "the project's version is ${PROJECT_VERSION}: change both together")
    endif()
  endforeach()
endfunction()
