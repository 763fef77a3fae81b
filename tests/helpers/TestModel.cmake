# The matching rule on its own (no GoogleTest), for the tests and the fuzzers.
if(NOT TARGET tmb_test_model)
  add_library(tmb_test_model STATIC ${CMAKE_CURRENT_LIST_DIR}/MatchingRule.cpp)
  target_include_directories(tmb_test_model PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(tmb_test_model PUBLIC tmb_core PRIVATE tmb_warnings)
endif()
