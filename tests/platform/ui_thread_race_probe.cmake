# The TSan build only: ui_thread_race_probe races the UI thread against a
# worker in its own code, and ThreadSanitizer must say so despite the toolkit
# suppressions. Each case passes only on the report's summary line naming the
# probe (exit 66 then follows); a run without it, the suppressions having
# swallowed the report, fails.
if(PELMORA_SANITIZE STREQUAL "thread")
  add_executable(ui_thread_race_probe ${CMAKE_CURRENT_SOURCE_DIR}/ui_thread_race_probe.cpp)
  target_link_libraries(ui_thread_race_probe PRIVATE platform_ui Threads::Threads)
  target_include_directories(ui_thread_race_probe PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  foreach(_start posted clicked)
    add_test(NAME ToolkitSuppressions.ReportARaceOfAWorkerStarted${_start}
      COMMAND ui_thread_race_probe ${_start})
    set_tests_properties(ToolkitSuppressions.ReportARaceOfAWorkerStarted${_start} PROPERTIES
      LABELS integration
      PASS_REGULAR_EXPRESSION "SUMMARY: ThreadSanitizer: data race [^\n]*ui_thread_race_probe.cpp"
      SKIP_RETURN_CODE 77)
  endforeach()
endif()
