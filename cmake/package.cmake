# Installation and packages: kvfix, its manual page and its licence; a .deb
# on Linux, a .zip on Windows (kvfix.exe, a plain-text manual and
# LICENSE.txt, text files with CR LF line ends). Included from the top-level
# CMakeLists.txt of a build of kvfix itself.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(KVFIX_DOC_BUILD_DIR ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${KVFIX_DOC_BUILD_DIR})

if(WIN32)
  install(TARGETS kvfix RUNTIME DESTINATION .)
  # The manual rendered as plain text where groff is at hand (register W 1:
  # the cmd.exe and PowerShell commands in place of the POSIX shell's), else
  # its source; either with CR LF line ends.
  find_program(KVFIX_GROFF groff)
  if(KVFIX_GROFF)
    add_custom_command(OUTPUT ${KVFIX_DOC_BUILD_DIR}/kvfix.txt
      COMMAND ${KVFIX_GROFF} -man -t -Tascii -P-cbou -rW1 ${PROJECT_SOURCE_DIR}/doc/kvfix.1 > ${KVFIX_DOC_BUILD_DIR}/kvfix-lf.txt
      COMMAND ${CMAKE_COMMAND} -DIN=${KVFIX_DOC_BUILD_DIR}/kvfix-lf.txt -DOUT=${KVFIX_DOC_BUILD_DIR}/kvfix.txt
              -P ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/doc/kvfix.1 ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
      VERBATIM)
  else()
    add_custom_command(OUTPUT ${KVFIX_DOC_BUILD_DIR}/kvfix.txt
      COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/doc/kvfix.1 -DOUT=${KVFIX_DOC_BUILD_DIR}/kvfix.txt
              -P ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/doc/kvfix.1 ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
      VERBATIM)
  endif()
  add_custom_command(OUTPUT ${KVFIX_DOC_BUILD_DIR}/LICENSE.txt
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/LICENSE -DOUT=${KVFIX_DOC_BUILD_DIR}/LICENSE.txt
            -P ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
    VERBATIM)
  add_custom_target(package_docs ALL DEPENDS ${KVFIX_DOC_BUILD_DIR}/kvfix.txt ${KVFIX_DOC_BUILD_DIR}/LICENSE.txt)
  install(FILES ${KVFIX_DOC_BUILD_DIR}/kvfix.txt ${KVFIX_DOC_BUILD_DIR}/LICENSE.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
else()
  install(TARGETS kvfix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # A stripped install (the package's, cmake --install --strip) also drops
  # the .comment section, the compilers' version texts, as Debian's
  # packages do.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kvfix\"
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"objcopy could not remove .comment from kvfix\")
      endif()
    endif()")
  # The manual page and the changelog go in compressed as Debian wants them:
  # gzip -9n (no name, no time stamp, so the same input gives the same bytes).
  find_program(KVFIX_GZIP gzip REQUIRED)
  foreach(doc kvfix.1 changelog)
    add_custom_command(OUTPUT ${KVFIX_DOC_BUILD_DIR}/${doc}.gz
      COMMAND ${KVFIX_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/doc/${doc} > ${KVFIX_DOC_BUILD_DIR}/${doc}.gz
      DEPENDS ${PROJECT_SOURCE_DIR}/doc/${doc}
      VERBATIM)
  endforeach()
  add_custom_target(package_docs ALL DEPENDS ${KVFIX_DOC_BUILD_DIR}/kvfix.1.gz ${KVFIX_DOC_BUILD_DIR}/changelog.gz)
  install(FILES ${KVFIX_DOC_BUILD_DIR}/kvfix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright ${KVFIX_DOC_BUILD_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME kvfix)
set(CPACK_PACKAGE_VENDOR "the kvfix authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "repair the attachment paths of Kelvane message bases")
set(CPACK_PACKAGE_DESCRIPTION
"When a Kelvane mailbox moves, every stored mail still names its attachment
files by their old full path. kvfix points the X-Content-File headers of
every message base (messages.kvb) of a mailbox, or of a single base, into
the new attachment directory, plainly written or Base64 encoded, and fixes
each rewritten mail's size and CRC.

Each repaired base takes the place of the old one, which is kept beside it
as a backup; a repair never overwrites or deletes a base or a backup. A dry
run shows every change without writing anything, --check reads every base
and reports what is wrong, and --restore puts the latest backup back.")
set(CPACK_PACKAGE_CONTACT "kvfix developers <kvfix@example.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is worked out by dpkg-shlibdeps from the libraries kvfix links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Every time stamp in the package is SOURCE_DATE_EPOCH; when the caller
# leaves it unset, cpack takes the time of the source tree's last commit.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_time.cmake)
set(CPACK_KVFIX_SOURCE_DIR ${PROJECT_SOURCE_DIR})
include(CPack)
