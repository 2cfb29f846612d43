# Included by ctest after the test lists are discovered: the dialog shows windows on the shared
# screen and reads it (the virtual camera), and its sound capture and silence output use the
# shared sink.
if(maindlg_tests_TESTS)
  set_tests_properties(${maindlg_tests_TESTS} PROPERTIES RESOURCE_LOCK "castsink;xscreen")
endif()
