# Fails unless the DLL's export table names exactly the ten functions.
# Run with -DLIBRARY=<dll> -DOBJDUMP=<x86_64-w64-mingw32-objdump>.
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\][^\n]*\n)*)" table "${dump}")
string(REGEX MATCHALL "\\] [A-Za-z_0-9]+" entries "${CMAKE_MATCH_1}")
set(found "")
foreach(entry IN LISTS entries)
  string(REPLACE "] " "" name "${entry}")
  list(APPEND found "${name}")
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
