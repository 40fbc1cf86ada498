# The video half of the engine lives in media/video/ and joins the media library.
file(GLOB _video_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/video/*.cpp)
target_sources(media PRIVATE ${_video_srcs})
