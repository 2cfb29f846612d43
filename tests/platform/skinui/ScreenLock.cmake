# Included by ctest after the test lists are discovered: the window tests show windows on
# the shared screen, which the capture tests grab; they hold the lock "xscreen" as those do.
if(ui_skin_tests_TESTS)
  set_tests_properties(${ui_skin_tests_TESTS} PROPERTIES RESOURCE_LOCK xscreen)
endif()
