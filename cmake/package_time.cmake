# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE): the
# package's time stamps come from SOURCE_DATE_EPOCH, so that two builds of
# one source give the same bytes. When the caller leaves it unset, it is
# the time of the source's last commit: in a source tarball made by git
# archive, the number that git wrote into cmake/source_date_epoch
# (.gitattributes: export-subst); in a git checkout, the time of its last
# commit. Neither at hand, the package has the time it was made, and cpack
# says so.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "")
  set(stamp_file ${CPACK_KVFIX_SOURCE_DIR}/cmake/source_date_epoch)
  if(EXISTS ${stamp_file})
    file(STRINGS ${stamp_file} stamp LIMIT_COUNT 1)
    # In a checkout the file holds its placeholder, which git archive
    # replaces.
    if(stamp MATCHES "^[0-9]+$")
      set(epoch ${stamp})
    endif()
  endif()
  find_program(KVFIX_GIT git)
  if(epoch STREQUAL "" AND KVFIX_GIT)
    # Only a checkout of the source tree itself: a tarball unpacked inside
    # another repository, whose files that one does not track, must not
    # take its commit.
    execute_process(COMMAND ${KVFIX_GIT} -C ${CPACK_KVFIX_SOURCE_DIR} ls-files --error-unmatch CMakeLists.txt
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      execute_process(COMMAND ${KVFIX_GIT} -C ${CPACK_KVFIX_SOURCE_DIR} log -1 --format=%ct
                      RESULT_VARIABLE rc OUTPUT_VARIABLE stamp ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(rc EQUAL 0 AND stamp MATCHES "^[0-9]+$")
        set(epoch ${stamp})
      endif()
    endif()
  endif()
  if(epoch STREQUAL "")
    message(WARNING "SOURCE_DATE_EPOCH is unset, and ${CPACK_KVFIX_SOURCE_DIR} is neither a git checkout nor "
                    "a source tarball of git archive: the package takes the time it is made, and another build "
                    "of it will differ")
  else()
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
endif()
