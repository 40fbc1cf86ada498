# The page-bridge fuzzer needs the shell and the recording page methods.
if(TARGET page_bridge_fuzz)
  target_link_libraries(page_bridge_fuzz PRIVATE shell test_support)
endif()
