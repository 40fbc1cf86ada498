# The internal protocol lives in its own subfolder and joins the `proto`
# library (the folder glob only sees proto/*.cpp).
file(GLOB _internal_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
target_sources(proto PRIVATE ${_internal_srcs})
