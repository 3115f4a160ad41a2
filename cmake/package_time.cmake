# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE): the
# package's time stamps come from SOURCE_DATE_EPOCH, and when the caller
# leaves that unset, from the time of the last commit of the source tree, so
# that two builds of one commit give the same bytes. Outside a git checkout
# it stays unset and the package has the time it was made.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_program(KVFIX_GIT git)
  if(KVFIX_GIT)
    execute_process(COMMAND ${KVFIX_GIT} -C ${CPACK_KVFIX_SOURCE_DIR} log -1 --format=%ct
                    RESULT_VARIABLE rc OUTPUT_VARIABLE epoch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND epoch MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${epoch})
    endif()
  endif()
endif()
