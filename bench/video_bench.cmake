# The video benchmark takes the wall's tile sizes from the shell and the
# loopback helpers of the video tests.
target_link_libraries(video_bench PRIVATE shell GTest::gtest)
