# The same .deb bytes from every source of one commit (see
# expect_reproducible below). It needs SOURCE_DIR to be a git checkout, to
# clone it and to make its source tarball; elsewhere (an unpacked source
# tarball, say) the test says why on a line of its own, which CTest takes
# as a skip (SKIP_REGULAR_EXPRESSION in tests/CMakeLists.txt).
set(scratch ${BUILD_DIR}/package-reproduce)
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch})
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

# Gives the tree at tree the working state of SOURCE_DIR: its changed and
# new files, and without its deleted ones.
function(overlay_working_state tree)
  # One name a line (a CMake text cannot hold the NULs of -z).
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} ls-files -m -o --exclude-standard
                  OUTPUT_VARIABLE changed OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} ls-files -d
                  OUTPUT_VARIABLE deleted OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" changed "${changed}")
  string(REPLACE "\n" ";" deleted "${deleted}")
  foreach(file IN LISTS changed)
    if(EXISTS ${SOURCE_DIR}/${file} AND NOT IS_DIRECTORY ${SOURCE_DIR}/${file})
      get_filename_component(into ${tree}/${file} DIRECTORY)
      file(MAKE_DIRECTORY ${into})
      file(COPY_FILE ${SOURCE_DIR}/${file} ${tree}/${file})
    endif()
  endforeach()
  foreach(file IN LISTS deleted)
    file(REMOVE ${tree}/${file})
  endforeach()
endfunction()

# Makes the package of the source tree at tree with preset "package",
# SOURCE_DATE_EPOCH unset and the environment settings of ARGN, and appends
# its path to the caller's list debs. Fails when cpack warns that the
# package takes the time it is made.
function(build_package tree)
  set(env ${CMAKE_COMMAND} -E env --unset=SOURCE_DATE_EPOCH ${ARGN})
  run_checked(${env} ${CMAKE_COMMAND} --preset package WORKING_DIRECTORY ${tree})
  run_checked(${env} ${CMAKE_COMMAND} --build --preset package --parallel 4 WORKING_DIRECTORY ${tree})
  execute_process(COMMAND ${env} ${CMAKE_CPACK_COMMAND} --preset package WORKING_DIRECTORY ${tree}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR out MATCHES "SOURCE_DATE_EPOCH is unset")
    message(FATAL_ERROR "cpack in ${tree} (status ${rc}):\n${out}")
  endif()
  file(GLOB deb ${tree}/build/package/packages/*.deb)
  file(SHA256 ${deb} sum)
  message(STATUS "${deb}: sha256 ${sum}")
  list(APPEND debs ${deb})
  set(debs ${debs} PARENT_SCOPE)
endfunction()

# The same .deb bytes from every source of one commit: two clones of the
# source tree in two folders of different depth, and a source tarball of
# git archive unpacked into two more, each holding the working state of
# SOURCE_DIR (changed and new files included), each package made with
# preset "package" and SOURCE_DATE_EPOCH unset, one after the other. The
# tarball's trees are built with no git repository at hand
# (GIT_CEILING_DIRECTORIES keeps git from finding the checkout around the
# build tree): their time stamps can come only from the tarball itself.
function(expect_reproducible)
  set(reproduce ${scratch}/reproduce)
  set(debs "")
  foreach(folder one/kvfix another/folder/deeper/kvfix)
    set(clone ${reproduce}/${folder})
    run_checked(${GIT} clone -q --no-hardlinks ${SOURCE_DIR} ${clone})
    overlay_working_state(${clone})
    build_package(${clone})
  endforeach()
  set(tarball ${reproduce}/kvfix-source.tar)
  run_checked(${GIT} -C ${SOURCE_DIR} archive --format=tar --prefix=kvfix/ -o ${tarball} HEAD)
  foreach(folder tarball/one tarball/two/deeper)
    set(tree ${reproduce}/${folder})
    file(MAKE_DIRECTORY ${tree})
    run_checked(${CMAKE_COMMAND} -E tar xf ${tarball} WORKING_DIRECTORY ${tree})
    if(EXISTS ${tree}/kvfix/.git)
      message(FATAL_ERROR "the source tarball holds a git repository")
    endif()
    overlay_working_state(${tree}/kvfix)
    build_package(${tree}/kvfix GIT_CEILING_DIRECTORIES=${reproduce})
  endforeach()
  list(GET debs 0 first)
  file(SHA256 ${first} first_sum)
  foreach(deb IN LISTS debs)
    file(SHA256 ${deb} sum)
    if(NOT sum STREQUAL first_sum)
      execute_process(COMMAND cmp ${first} ${deb} OUTPUT_VARIABLE where ERROR_VARIABLE where)
      message(FATAL_ERROR "two builds of one source give different packages: ${where}")
    endif()
  endforeach()
endfunction()

find_program(GIT git)
if(NOT GIT)
  message(STATUS "SKIPPED: git is not installed, so the reproducible build cannot be checked")
  return()
endif()
if(NOT EXISTS ${SOURCE_DIR}/.git)
  message(STATUS "SKIPPED: ${SOURCE_DIR} is no git checkout, so the reproducible build cannot be checked")
  return()
endif()
expect_reproducible()
message(STATUS "four sources of one commit make the same package bytes")
