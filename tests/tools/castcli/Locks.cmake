# The cast test paints the shared screen and plays into the shared sink.
if(castcli_tests_TESTS)
  set_tests_properties(${castcli_tests_TESTS} PROPERTIES RESOURCE_LOCK "castsink;xscreen")
endif()
