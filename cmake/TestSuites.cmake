# Runs when ctest starts (a test directory's TEST_INCLUDE_FILES): registers
# one test per GoogleTest suite of a test program, named "Suite.*" after the
# filter it runs. Each test process costs a few tenths of a second before its
# first test under the sanitizers (loading, shadow memory, the leak check at
# exit), which one process per test paid hundreds of times over.
# In: cg_program (the test executable), cg_list (where its suite list is kept
# between runs), cg_label, cg_workdir.
if(NOT EXISTS "${cg_program}")
  # Not built: say so as a failing test rather than running nothing.
  add_test("${cg_program}_NOT_BUILT" "${cg_program}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${cg_list}" OR "${cg_program}" IS_NEWER_THAN "${cg_list}")
  execute_process(COMMAND "${cg_program}" --gtest_list_tests
                  WORKING_DIRECTORY "${cg_workdir}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${cg_program} --gtest_list_tests failed (${status}):\n${listing}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    # A suite's line starts in the first column and ends its name with a dot;
    # a typed or parameterised suite adds a comment after it.
    if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
      set(suite "${CMAKE_MATCH_1}")
      if(NOT suite MATCHES "^DISABLED_|/DISABLED_")
        list(APPEND suites "${suite}")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  file(WRITE "${cg_list}" "${suites}")
endif()
file(READ "${cg_list}" suites)
foreach(suite IN LISTS suites)
  add_test("${suite}.*" "${cg_program}" "--gtest_filter=${suite}.*")
  set_tests_properties("${suite}.*" PROPERTIES LABELS "${cg_label}" WORKING_DIRECTORY "${cg_workdir}")
endforeach()
