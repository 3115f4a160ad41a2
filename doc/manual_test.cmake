# cmake -DMANUAL=kvfix.1 -P manual_test.cmake: the manual page renders
# without a single warning, with groff at its strictest and, where it is
# installed, with mandoc's checker; on an 80-column terminal no line is
# wider and no quoted message is hyphenated; the Windows variant shows only
# cmd.exe and PowerShell recipes.
find_program(GROFF groff)
if(NOT GROFF)
  message(FATAL_ERROR "groff is needed to check the manual page")
endif()
# Both variants: the manual page (register W 0) and the plain-text manual
# of the Windows package (W 1).
foreach(variant 0 1)
  execute_process(COMMAND ${GROFF} -ww -z -t -man -rW${variant} ${MANUAL}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "groff -ww -z -t -man -rW${variant} (status ${rc}):\n${out}${err}")
  endif()
endforeach()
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
# The text as a reader sees it on a terminal 80 columns wide (what
# MANWIDTH=80 man -l gives: a line length of 78n), for variant W, in ASCII
# so that a column is a byte.
function(render variant out)
  execute_process(COMMAND ${GROFF} -t -man -Tascii -P-cbou -rLL=78n -rLT=78n -rW${variant} ${MANUAL}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "groff -Tascii -rW${variant} (status ${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The fixed texts that the page quotes: a reader must find each whole, never
# broken by a hyphen, once the lines are joined. (A semicolon is written
# {sc}, since it would split the list.)
set(messages
  "Illegal file name"
  "Nothing to change in base"
  "Done."
  "Dry run: N bases, N mails, N to rewrite, N values{sc} nothing was written"
  "Current directory can be changed by other users, run kvfix from a directory only you can write: DIR"
  "Waiting for another kvfix run in this directory to finish"
  "messages.tmp was changed by another program, BASE not replaced")
foreach(variant 0 1)
  render(${variant} text)
  # A line of 81 columns or more (the text as a list would split at its
  # brackets and backslashes wrongly).
  string(REPEAT "[^\n]" 81 wide)
  string(REGEX MATCH "${wide}[^\n]*" line "${text}")
  if(line)
    message(FATAL_ERROR "W=${variant}: a line wider than 80 columns:\n${line}")
  endif()
  string(REGEX REPLACE "[ \n]+" " " joined "${text}")
  foreach(message IN LISTS messages)
    string(ASCII 59 semicolon)
    string(REPLACE "{sc}" "${semicolon}" message "${message}")
    string(FIND "${joined}" "\"${message}\"" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "W=${variant}: the text does not quote \"${message}\" whole")
    endif()
  endforeach()
  set(text${variant} "${joined}")
endforeach()
# The manual page shows the POSIX shell's recipes, the Windows text those of
# cmd.exe and PowerShell, and neither the other's.
if(NOT text0 MATCHES "find Box/Inbox Box/Sent" OR text0 MATCHES "dir /s|Get-ChildItem|%ERRORLEVEL%")
  message(FATAL_ERROR "the manual page must show the POSIX recipes only")
endif()
if(NOT text1 MATCHES "dir /s /b Box.Inbox" OR NOT text1 MATCHES "Get-ChildItem" OR text1 MATCHES "find Box|echo [$][?]")
  message(FATAL_ERROR "the Windows text must show the cmd.exe and PowerShell recipes only")
endif()

# The sections in the order of man-pages(7).
file(STRINGS ${MANUAL} sections REGEX "^\\.SH ")
set(expected ".SH NAME;.SH SYNOPSIS;.SH DESCRIPTION;.SH OPTIONS;.SH EXIT STATUS;.SH ENVIRONMENT;.SH FILES;.SH NOTES;.SH CAVEATS;.SH EXAMPLES;.SH SEE ALSO")
if(NOT sections STREQUAL expected)
  message(FATAL_ERROR "sections out of order:\n${sections}")
endif()
message(STATUS "${MANUAL} renders without warnings")
