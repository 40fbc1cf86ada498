# The start-up benchmark starts the console and a bare GTK + WebKitGTK
# program on a private X display, as a user would, and reads their steps.
pelmora_pkg(x11)
pelmora_pkg(xtst)
pelmora_pkg(xdamage)
pelmora_pkg(gdk-pixbuf-2.0)
pelmora_pkg(gtk+-3.0)
pelmora_pkg(webkit2gtk-4.1)
add_executable(bare_start_reference ${CMAKE_CURRENT_SOURCE_DIR}/bare_start_reference.cpp)
target_link_libraries(bare_start_reference PRIVATE PkgConfig::gtk+-3.0 PkgConfig::webkit2gtk-4.1)
target_link_libraries(startup_bench PRIVATE PkgConfig::x11 PkgConfig::xtst PkgConfig::xdamage PkgConfig::gdk-pixbuf-2.0)
add_dependencies(startup_bench bare_start_reference pelmora pelmora-sim)
target_compile_definitions(startup_bench PRIVATE PELMORA_BENCH_BINARY_DIR="${PROJECT_BINARY_DIR}")
