# Shared helpers for the project's CMake files.
#
# Every library folder globs its own sources, and every test folder turns each
# *_test.cpp into one GoogleTest program, so that adding a file needs no edit of
# a shared list. A folder that needs more (extra programs, fixtures) puts it in
# a *.cmake file beside its sources; those are included automatically.

# pelmora_glob_library(<target> [DIR <dir>] [LIBS <libs>...] [PKGS <pkg-config names>...])
# A static library from <dir>/*.cpp and *.c (default: the current folder).
function(pelmora_glob_library target)
  cmake_parse_arguments(A "" "DIR" "LIBS;PKGS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.c)
  if(NOT srcs)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    set(scope INTERFACE)
  else()
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    set(scope PUBLIC)
  endif()
  target_link_libraries(${target} ${scope} ${A_LIBS})
  foreach(pkg IN LISTS A_PKGS)
    pelmora_pkg(${pkg})
    target_link_libraries(${target} ${scope} PkgConfig::${pkg})
  endforeach()
  target_link_libraries(${target} ${scope} Threads::Threads)
endfunction()

# pelmora_unity_skip(<sources>...): the files of the current folder's targets
# (paths relative to it) that compile on their own in a unity build, because
# their file-local names clash with another file's of the same target.
function(pelmora_unity_skip)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# pelmora_pkg(<name>): imported target PkgConfig::<name> for a pkg-config module.
macro(pelmora_pkg name)
  if(NOT TARGET PkgConfig::${name})
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${name})
  endif()
endmacro()

# pelmora_test_folder(LIBS <libs>... [LABEL <label>])
# The *_test.cpp files of the current folder become one GoogleTest program per
# kind, so that a build links a handful of programs rather than one per file:
# <folder>_unit_tests (label "unit", or LABEL), <folder>_integration_tests
# (files ending in _integration_test.cpp), <folder>_e2e_tests (_e2e_test.cpp)
# and <folder>_gtk_e2e_tests (_gtk_e2e_test.cpp, also labelled "e2e"). ctest
# still runs each test case in a process of its own. Every file keeps its
# helpers in an anonymous namespace and its suites to itself; a file sets up
# process-wide state (a sound backend, a clock) in its fixtures, never at
# static initialisation, which would reach the other files' tests.
# The programs made are left in PELMORA_TEST_PROGRAMS for the folder's
# fragments. Tests find the source folder in the environment
# (PELMORA_SOURCE_DIR) and the build folder as PELMORA_TEST_BINARY_DIR.
function(pelmora_test_folder)
  cmake_parse_arguments(A "" "LABEL" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(kinds "")
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    if(name MATCHES "_gtk_e2e_test$")
      set(kind gtk_e2e)
    elseif(name MATCHES "_e2e_test$")
      set(kind e2e)
    elseif(name MATCHES "_integration_test$")
      set(kind integration)
    else()
      set(kind unit)
    endif()
    list(APPEND kinds ${kind})
    list(APPEND srcs_${kind} ${src})
  endforeach()
  list(REMOVE_DUPLICATES kinds)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix ${rel})
  set(programs "")
  foreach(kind IN LISTS kinds)
    set(exe ${prefix}_${kind}_tests)
    list(APPEND programs ${exe})
    add_executable(${exe} ${srcs_${kind}})
    target_link_libraries(${exe} PRIVATE ${A_LIBS})
    target_link_libraries(${exe} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    set(label ${kind})
    if(kind STREQUAL "gtk_e2e")
      set(label e2e)
    elseif(kind STREQUAL "unit" AND A_LABEL)
      set(label ${A_LABEL})
    endif()
    # The source folder reaches the tests through the environment (one value:
    # gtest_discover_tests splits lists); the build folder is compiled in.
    target_compile_definitions(${exe} PRIVATE PELMORA_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # Tests that photograph or type into real windows on the display the
    # suite shares run alone, so that no other test's window covers theirs or
    # takes their input.
    set(lock "")
    if(kind STREQUAL "gtk_e2e")
      set(lock RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${exe}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS ${label} ENVIRONMENT "PELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${lock}
      DISCOVERY_TIMEOUT 60)
  endforeach()
  set(PELMORA_TEST_PROGRAMS ${programs} PARENT_SCOPE)
endfunction()

# Includes every *.cmake file of the current folder (extra targets a folder needs).
macro(pelmora_include_fragments)
  file(GLOB _frags CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_f IN LISTS _frags)
    include(${_f})
  endforeach()
endmacro()

# Adds every subfolder that has a CMakeLists.txt, in name order.
macro(pelmora_add_subfolders)
  file(GLOB _subs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _subs)
  foreach(_s IN LISTS _subs)
    if(IS_DIRECTORY ${_s} AND EXISTS ${_s}/CMakeLists.txt)
      add_subdirectory(${_s})
    endif()
  endforeach()
endmacro()

include(GoogleTest)
