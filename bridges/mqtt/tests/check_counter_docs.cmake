# docs/bridge.md's counter table says what the header says: for every field
# of vrel_MqttBridge_Counters with its comment, the table has the row
# "| `field` | comment |".  cmake -DHEADER=... -DDOCS=... -P this file
file(READ "${HEADER}" header)
string(REGEX MATCH "typedef struct vrel_MqttBridge_Counters {[^}]*}" counters "${header}")
if(counters STREQUAL "")
  message(FATAL_ERROR "no vrel_MqttBridge_Counters in ${HEADER}")
endif()
file(READ "${DOCS}" docs)
# A semicolon would split the list below.
string(REPLACE ";" ":" counters "${counters}")
string(REGEX MATCHALL "uint(32|64)_t [A-Za-z]+: +/\\*\\*< [^*]*\\*/" fields "${counters}")
list(LENGTH fields count)
if(count LESS 17)
  message(FATAL_ERROR "found only ${count} documented counters in ${HEADER}")
endif()
foreach(field IN LISTS fields)
  string(REGEX REPLACE "uint(32|64)_t ([A-Za-z]+): +/\\*\\*< ([^*]*[^ *]) *\\*/" "\\2" name "${field}")
  string(REGEX REPLACE "uint(32|64)_t ([A-Za-z]+): +/\\*\\*< ([^*]*[^ *]) *\\*/" "\\3" text "${field}")
  string(FIND "${docs}" "| `${name}` | ${text} |" at)
  if(at EQUAL -1)
    message(SEND_ERROR "docs lack the row: | `${name}` | ${text} |")
  endif()
endforeach()
