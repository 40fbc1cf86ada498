# The media readers' fuzz target: the media engine is instrumented too, and
# runs from the seed corpus in corpus/media_parsers (./media_parsers_fuzz
# -max_total_time=60 corpus/media_parsers).
if(TARGET media)
  target_compile_options(media PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
if(TARGET media_parsers_fuzz)
  target_link_libraries(media_parsers_fuzz PRIVATE platform_sys platform_audio platform_silk platform_post)
endif()
