# engine_peer: one media engine per process, for the two-engine tests
# (engine_voice_integration_test starts two of them).
add_executable(media_engine_peer ${CMAKE_CURRENT_SOURCE_DIR}/engine_peer.cpp)
target_link_libraries(media_engine_peer PRIVATE media test_support platform_sys platform_audio platform_post Threads::Threads)
target_include_directories(media_engine_peer PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
if(TARGET media_integration_tests)
  add_dependencies(media_integration_tests media_engine_peer)
endif()
