# cmake -DMANUAL=kvfix.1 -P manual_test.cmake: the manual page renders
# without a single warning, with groff at its strictest and, where it is
# installed, with mandoc's checker.
find_program(GROFF groff)
if(NOT GROFF)
  message(FATAL_ERROR "groff is needed to check the manual page")
endif()
execute_process(COMMAND ${GROFF} -ww -z -man ${MANUAL}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "groff -ww -z -man (status ${rc}):\n${out}${err}")
endif()
find_program(MANDOC mandoc)
if(MANDOC)
  execute_process(COMMAND ${MANDOC} -Tlint ${MANUAL}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
    message(FATAL_ERROR "mandoc -Tlint (status ${rc}):\n${out}${err}")
  endif()
else()
  message(STATUS "mandoc is not installed; checked with groff only")
endif()
# The sections in the order of man-pages(7).
file(STRINGS ${MANUAL} sections REGEX "^\\.SH ")
set(expected ".SH NAME;.SH SYNOPSIS;.SH DESCRIPTION;.SH OPTIONS;.SH EXIT STATUS;.SH ENVIRONMENT;.SH FILES;.SH NOTES;.SH CAVEATS;.SH EXAMPLES;.SH SEE ALSO")
if(NOT sections STREQUAL expected)
  message(FATAL_ERROR "sections out of order:\n${sections}")
endif()
message(STATUS "${MANUAL} renders without warnings")
