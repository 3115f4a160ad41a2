# Run by kvfix_layer (cmake/layers.cmake) as cmake -DFOLDER=dir
# -DMAY=folder,folder -DSTAMP=file -P layer_check.cmake: fails, naming the
# file and the include, when a product file of FOLDER includes a header of
# this tree outside the folders of MAY; else touches STAMP.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" may "${MAY}")
file(GLOB files ${FOLDER}/*.cc ${FOLDER}/*.h)
list(FILTER files EXCLUDE REGEX "_test\\.(cc|h)$")
# The folders of the tree's top that hold headers: an include of anything
# else (a system header, GoogleTest) is no layer's business.
file(GLOB tops LIST_DIRECTORIES true RELATIVE ${FOLDER}/.. ${FOLDER}/../*)
set(wrong "")
foreach(file IN LISTS files)
  file(STRINGS ${file} includes REGEX "^#include \"[^/\"]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^/\"]+)/.*$" "\\1" top "${line}")
    if(top IN_LIST tops AND NOT top IN_LIST may)
      cmake_path(GET file FILENAME name)
      string(APPEND wrong "\n  ${name}: ${line}")
    endif()
  endforeach()
endforeach()
if(wrong)
  cmake_path(GET FOLDER FILENAME folder)
  string(REPLACE "," "/, " folders "${MAY}/")
  message(FATAL_ERROR "${folder}/ may include only ${folders}:${wrong}")
endif()
file(TOUCH ${STAMP})
