# Included by ctest after the test lists are discovered: the lock "xscreen" of the screen tests.
if(platform_x11grab_tests_TESTS)
  set_tests_properties(${platform_x11grab_tests_TESTS} PROPERTIES RESOURCE_LOCK xscreen)
endif()
