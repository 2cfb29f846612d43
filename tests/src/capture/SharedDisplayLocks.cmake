# Included by ctest after the test lists are discovered. Tests that play sound into the
# shared sink and read it back, or paint the shared screen and grab it, must not overlap
# with others that do the same: they hold the locks "castsink" and "xscreen".
if(capture_audio_tests_TESTS)
  set_tests_properties(${capture_audio_tests_TESTS} PROPERTIES RESOURCE_LOCK castsink)
endif()
if(capture_video_tests_TESTS)
  set_tests_properties(${capture_video_tests_TESTS} PROPERTIES RESOURCE_LOCK xscreen)
endif()
