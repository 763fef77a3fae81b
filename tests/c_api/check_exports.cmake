# Fails unless the shared library's dynamic symbol table defines exactly the
# ten exported functions. Run with -DLIBRARY=<path> -DNM=<nm>.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" rows "${table}")
set(found "")
foreach(row IN LISTS rows)
  if(row MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    set(kind "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    # Absolute symbols (A) are version nodes, not code or data.
    if(NOT kind STREQUAL "A")
      list(APPEND found "${name}")
    endif()
  endif()
endforeach()
list(SORT found)
set(expected
  vrel_MessageBroker_createSubscriber vrel_MessageBroker_destroySubscriber vrel_MessageBroker_init
  vrel_MessageBroker_makeUUIDv4 vrel_MessageBroker_publish vrel_MessageBroker_setErrorHandler
  vrel_MessageBroker_setExternalDiagnosticLogger vrel_MessageBroker_subscribe vrel_MessageBroker_terminate
  vrel_MessageBroker_unsubscribe)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ.\nexpected: ${expected}\nfound:    ${found}")
endif()
message(STATUS "exactly the ten functions are exported")
