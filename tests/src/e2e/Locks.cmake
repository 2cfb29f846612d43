# Included by ctest after the test lists are discovered: the tests of the program as a
# process show its windows on the shared screen and click them; once connected it captures
# the shared sink. (The end-to-end cast runs on a display of its own.)
set(_process_tests ${e2e_tests_TESTS})
list(FILTER _process_tests INCLUDE REGEX "^CastSenderProcess\\.")
if(_process_tests)
  set_tests_properties(${_process_tests} PROPERTIES RESOURCE_LOCK "castsink;xscreen")
endif()
