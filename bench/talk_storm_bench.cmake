# The talk storm benchmark runs the whole console headless.
target_link_libraries(talk_storm_bench PRIVATE shell)
