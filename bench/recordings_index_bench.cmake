# The recordings index benchmark runs the whole console headless.
target_link_libraries(recordings_index_bench PRIVATE shell)
