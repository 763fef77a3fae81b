# Runs one of the README's programs and checks what it prints:
#   cmake -DEXPECTED=<file or empty> -P run_snippet.cmake -- PROGRAM ARGS...
# Fails when the program fails, or when its output does not hold the text of
# EXPECTED (the README's promise) as it stands.
set(command "")
set(take OFF)
foreach(i RANGE ${CMAKE_ARGC})
  if(take AND DEFINED CMAKE_ARGV${i})
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(take ON)
  endif()
endforeach()
execute_process(COMMAND ${command} OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status
                TIMEOUT 80)
message("${output}${errors}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the program ended with '${status}'")
endif()
if(EXPECTED)
  file(READ ${EXPECTED} promised)
  string(FIND "${output}" "${promised}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the output lacks what README.md shows:\n${promised}")
  endif()
endif()
