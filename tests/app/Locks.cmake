# The camera test paints the shared screen and reads it back.
if(app_vcam_display_tests_TESTS)
  set_tests_properties(${app_vcam_display_tests_TESTS} PROPERTIES RESOURCE_LOCK xscreen)
endif()
