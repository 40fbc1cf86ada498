# The tests of each engine layer live in a folder of their own.
foreach(layer transport voice record video)
  add_subdirectory(${layer})
endforeach()
