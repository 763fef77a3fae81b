# Fails unless the bridges' common library exports the import registry's
# members and the refusal error's type (vtable, typeinfo, destructor), and
# nothing else: no part of the echo filter, the prefix rules or the C++
# library it was linked with.
#   cmake -DLIBRARY=<libTarnwellBridgeCommon.so> -DNM=<nm> -P check_common_exports.cmake
execute_process(COMMAND ${NM} -D -C --defined-only ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not read the symbols of ${LIBRARY}")
endif()
string(REPLACE "\n" ";" rows "${dump}")
set(registry 0)
set(refusal "")
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$" OR CMAKE_MATCH_1 STREQUAL "A")
    continue()  # version nodes (A) are not code or data
  endif()
  set(name "${CMAKE_MATCH_2}")
  if(name MATCHES "^vrel::Bridges::ImportRegistry::")
    math(EXPR registry "${registry} + 1")
  elseif(name MATCHES "^(vtable for |typeinfo for |typeinfo name for )vrel::Bridges::Refusal$"
         OR name MATCHES "^vrel::Bridges::Refusal::~Refusal\\(\\)$")
    list(APPEND refusal "${name}")
  else()
    message(FATAL_ERROR "the common library exports ${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES refusal)
list(LENGTH refusal refusalCount)
# acquire, ~ImportRegistry (two), origin, join, leave, publish, deliveringImport
if(registry LESS 7 OR NOT refusalCount EQUAL 4)
  message(FATAL_ERROR "the common library lacks exports: ${registry} of the registry, refusal: ${refusal}")
endif()
message(STATUS "the registry's ${registry} members and the refusal's type are exported, nothing else")
