# Coverage for the signalling parsers' fuzz target: the code under test is
# instrumented too, not only the target's own file.
foreach(lib proto platform_sys ptt_schema)
  if(TARGET ${lib})
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endif()
endforeach()
if(TARGET signalling_parsers_fuzz)
  target_link_libraries(signalling_parsers_fuzz PRIVATE ptt_schema platform_sys)
endif()
