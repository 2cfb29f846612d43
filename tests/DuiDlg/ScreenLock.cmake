# Included by ctest after the test lists are discovered: the window tests show windows on
# the shared screen, which the capture tests grab; they hold the lock "xscreen" as those do.
foreach(_list ui_maindui_tests_TESTS ui_screenshot_tests_TESTS)
  if(${_list})
    set_tests_properties(${${_list}} PROPERTIES RESOURCE_LOCK xscreen)
  endif()
endforeach()
