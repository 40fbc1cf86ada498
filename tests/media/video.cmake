# The video tests live in their own folder.
add_subdirectory(video)
