# The test of the layers' include check (cmake/layer_check.cmake), run as
# cmake -DSCRATCH=dir -P layers_test.cmake: for each case a tree of two
# folders, walk/ and engine/, with one file of walk/ that includes a header,
# is checked as walk/ may include only platform/; the check must fail, and
# name the file and the include, exactly for an include of a folder of the
# tree that walk/ may not reach from a product file.
set(cases
  # name | file in walk/ | its include | the check fails
  "a folder it may include|walk.cc|platform/file.h|no"
  "its own folder|walk.cc|walk/walk.h|no"
  "a folder above it, from a source|walk.cc|engine/repair_step.h|yes"
  "a folder above it, from a header|walk.h|engine/repair_step.h|yes"
  "a folder above it, from a test|walk_test.cc|engine/repair_step.h|no"
  "a folder above it, from a test header|walk_test.h|engine/repair_step.h|no"
  "a system header with a slash|walk.cc|sys/stat.h|no")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 include)
  list(GET fields 3 fails)
  set(tree ${SCRATCH}/layers-test)
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree}/walk ${tree}/engine ${tree}/platform)
  file(WRITE ${tree}/engine/repair_step.h "// a header of another layer\n")
  file(WRITE ${tree}/walk/${file} "// one file\n#include \"${include}\"\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DFOLDER=${tree}/walk -DMAY=walk,platform -DSTAMP=${tree}/stamp
                          -P ${CMAKE_CURRENT_LIST_DIR}/layer_check.cmake
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(fails STREQUAL "yes")
    string(FIND "${err}" "${file}: #include \"${include}\"" named)
    if(rc EQUAL 0 OR named EQUAL -1)
      message(SEND_ERROR "${name}: the check did not fail naming ${file} and ${include} (status ${rc}):\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(NOT rc EQUAL 0 OR NOT EXISTS ${tree}/stamp)
    message(SEND_ERROR "${name}: the check failed (status ${rc}):\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
file(REMOVE_RECURSE ${SCRATCH}/layers-test)
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
