# Shipped resources the console finds beside its program file: the looped
# alarm sound of an SOS.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/resources/SIREN2.WAV ${CMAKE_CURRENT_BINARY_DIR}/SIREN2.WAV COPYONLY)
