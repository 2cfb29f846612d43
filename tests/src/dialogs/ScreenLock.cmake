# Included by ctest after the test lists are discovered: every window test holds the lock
# "xscreen" that the screen-grabbing tests hold, so no window shows up in their grabs.
foreach(_t IN ITEMS dialogs_window_tests dialogs_msgbox_tests)
  if(${_t}_TESTS)
    set_tests_properties(${${_t}_TESTS} PROPERTIES RESOURCE_LOCK xscreen)
  endif()
endforeach()
