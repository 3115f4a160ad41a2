# The direction of the layers, checked as part of the build: a product file
# (every .cc and .h of a folder but its *_test.cc and *_test.h) that
# includes a header of a folder its layer may not reach fails the build of
# its library, before a compiler could take the include from the tree's one
# include directory.
#
# kvfix_layer(TARGET FOLDER MAY folder...): the library TARGET owns the
# product files of FOLDER (a folder of the tree's top), which may include
# their own folder's headers and those of the folders after MAY, and no
# other of this tree. The library must link what those headers belong to,
# and nothing more, so that a call into a folder it may not reach also
# fails at its link.
function(kvfix_layer target folder)
  cmake_parse_arguments(L "" "" "MAY" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/${folder})
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.h)
  list(FILTER files EXCLUDE REGEX "_test\\.(cc|h)$")
  list(PREPEND L_MAY ${folder})
  string(REPLACE ";" "," may "${L_MAY}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_layer.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${dir} -DMAY=${may} -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/layer_check.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/layer_check.cmake
    COMMENT "Checking the includes of ${folder}/"
    VERBATIM)
  add_custom_target(${target}_layer DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layer)
endfunction()
