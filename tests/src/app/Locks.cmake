# Included by ctest after the test lists are discovered.
# The camera test paints the shared screen and reads it back.
if(app_vcam_display_tests_TESTS)
  set_tests_properties(${app_vcam_display_tests_TESTS} PROPERTIES RESOURCE_LOCK xscreen)
endif()
# The controller dialog shows windows on the shared screen and reads it (the virtual camera),
# and its sound capture and silence output use the shared sink.
if(maindlg_tests_TESTS)
  set_tests_properties(${maindlg_tests_TESTS} PROPERTIES RESOURCE_LOCK "castsink;xscreen")
endif()
# The busy-pointer test reads the pointer's picture, which any other test's window under the
# pointer changes: it runs alone.
list(FIND maindlg_tests_TESTS MainDlgTest.BusyPointerWhileAControlRequestWaits _busy_pointer)
if(_busy_pointer GREATER -1)
  set_tests_properties(MainDlgTest.BusyPointerWhileAControlRequestWaits PROPERTIES RUN_SERIAL TRUE)
endif()
