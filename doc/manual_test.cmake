# cmake -DMANUAL=kvfix.1 -DKVFIX=kvfix [-DEMULATOR=launcher] -P
# manual_test.cmake: the manual page renders without a single warning, with
# groff at its strictest and, where it is installed, with mandoc's checker;
# on an 80-column terminal no line is wider and no quoted message is
# hyphenated; the Windows variant shows only cmd.exe and PowerShell recipes.
# Every option that kvfix --help lists is in the SYNOPSIS and has its entry
# in OPTIONS, and the lines that --help adds to the fixed text of -h fit 80
# columns, the last naming the manual.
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
if(NOT text1 MATCHES "dir /s /b D:.Mail.Box.Inbox" OR NOT text1 MATCHES "Get-ChildItem" OR text1 MATCHES "find Box|echo [$][?]")
  message(FATAL_ERROR "the Windows text must show the cmd.exe and PowerShell recipes only")
endif()

# The Windows text leaves out what only a POSIX system has.
if(text1 MATCHES "sticky|POSIXLY_CORRECT|getopt|cmp\\(1\\)|symbolic link|mode 0600|POSIX shell")
  message(FATAL_ERROR "the Windows text speaks of POSIX-only things: ${CMAKE_MATCH_0}")
endif()
# Its quick start gives the very cmd.exe and PowerShell lines of the
# README's, whose cmd.exe lines the Windows suite runs (readme_cmd).
if(README)
  file(STRINGS ${README} readme)
  foreach(shell cmd.exe powershell)
    set(block "")
    set(state 0)
    foreach(line IN LISTS readme)
      if(state EQUAL 0 AND (line STREQUAL "<!-- cmd.exe quick start -->" AND shell STREQUAL "cmd.exe"
                            OR line STREQUAL "```powershell" AND shell STREQUAL "powershell"))
        set(state 1)
      elseif(state EQUAL 1 AND line MATCHES "^```$")
        if(NOT block STREQUAL "" OR shell STREQUAL "powershell")
          set(state 2)
        endif()
      elseif(state EQUAL 1 AND NOT line MATCHES "^```")
        string(APPEND block " ${line}")
      endif()
    endforeach()
    string(STRIP "${block}" block)
    string(FIND "${text1}" "${block}" at)
    if(block STREQUAL "" OR at EQUAL -1)
      message(FATAL_ERROR "the Windows text's quick start lacks the README's ${shell} lines:\n${block}")
    endif()
  endforeach()
endif()

# The sections in the order of man-pages(7), with the lines kvfix writes
# (DIAGNOSTICS) after its statuses; the Windows text alone has its quick
# start, next to the name.
if(text0 MATCHES "QUICK START" OR NOT text1 MATCHES "^[^\n]*NAME kvfix [^\n]* QUICK START Unzip")
  message(FATAL_ERROR "the Windows text, and it alone, must begin with its quick start")
endif()
file(STRINGS ${MANUAL} sections REGEX "^\\.SH ")
set(expected ".SH NAME;.SH QUICK START;.SH SYNOPSIS;.SH DESCRIPTION;.SH OPTIONS;.SH EXIT STATUS;.SH DIAGNOSTICS;.SH ENVIRONMENT;.SH FILES;.SH NOTES;.SH CAVEATS;.SH EXAMPLES;.SH SEE ALSO")
if(NOT sections STREQUAL expected)
  message(FATAL_ERROR "sections out of order:\n${sections}")
endif()

# The help of kvfix (run through EMULATOR where one is given), its line ends
# made LF.
function(help_of option out)
  execute_process(COMMAND ${EMULATOR} ${KVFIX} ${option} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "kvfix ${option} (status ${rc}): ${err}")
  endif()
  string(REPLACE "\r\n" "\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
if(NOT KVFIX)
  message(FATAL_ERROR "KVFIX must name the kvfix binary whose --help the page documents")
endif()
help_of(-h short)
help_of(--help long)
string(LENGTH "${short}" fixed)
string(SUBSTRING "${long}" 0 ${fixed} head)
if(NOT head STREQUAL short OR fixed EQUAL 0)
  message(FATAL_ERROR "kvfix --help must begin with the text of -h:\n${long}")
endif()
# What --help adds: within 80 columns, and its last line names the manual.
string(SUBSTRING "${long}" ${fixed} -1 added)
string(REGEX REPLACE "\n$" "" added "${added}")
string(REPLACE "\n" ";" added_lines "${added}")
foreach(line IN LISTS added_lines)
  string(LENGTH "${line}" width)
  if(width GREATER 80)
    message(FATAL_ERROR "a line of kvfix --help is ${width} columns wide:\n${line}")
  endif()
endforeach()
list(GET added_lines -1 last)
if(NOT last MATCHES "man kvfix|kvfix\\.txt")
  message(FATAL_ERROR "the last line of kvfix --help names no manual: ${last}")
endif()

# The manual page's source between the section heading from and the next.
file(READ ${MANUAL} page)
function(section_of from out)
  string(FIND "${page}" "\n.SH ${from}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the page has no section ${from}")
  endif()
  string(SUBSTRING "${page}" ${at} -1 rest)
  # From the line end of the heading on, so that the text starts with "\n".
  string(LENGTH "\n.SH ${from}" skip)
  string(SUBSTRING "${rest}" ${skip} -1 rest)
  string(FIND "${rest}" "\n.SH " end)
  string(SUBSTRING "${rest}" 0 ${end} text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
section_of(SYNOPSIS synopsis)
section_of(OPTIONS options)
# The heading lines of the OPTIONS entries: each line after a .TP.
string(REGEX MATCHALL "\n\\.TP\n[^\n]*" headings "${options}")
# Every option line of --help ("   -n, --dry-run     - ..."): its names,
# before the dash of the description.
string(REPLACE "\n" ";" help_lines "${long}")
set(listed 0)
foreach(line IN LISTS help_lines)
  if(NOT line MATCHES "^ +-")
    continue()
  endif()
  string(REGEX REPLACE " +- .*" "" names "${line}")
  string(REGEX MATCHALL "--?[a-z][a-z-]*" names "${names}")
  math(EXPR listed "${listed} + 1")
  # In the page's source a dash is written \-.
  set(in_synopsis FALSE)
  foreach(name IN LISTS names)
    string(REPLACE "-" "\\-" source_name "${name}")
    string(REGEX REPLACE "([][.*+?^$\\])" "\\\\\\1" pattern "${source_name}")
    if(synopsis MATCHES "${pattern}([^a-z\\]|\\\\[^-]|$)")
      set(in_synopsis TRUE)
    endif()
  endforeach()
  if(NOT in_synopsis)
    message(FATAL_ERROR "the SYNOPSIS lacks ${names} of kvfix --help")
  endif()
  set(found FALSE)
  foreach(heading IN LISTS headings)
    set(all TRUE)
    foreach(name IN LISTS names)
      string(REPLACE "-" "\\-" source_name "${name}")
      string(FIND "${heading}" "${source_name}" at)
      # The name must stand whole: not the start of a longer option.
      if(at EQUAL -1)
        set(all FALSE)
      else()
        string(LENGTH "${source_name}" length)
        math(EXPR after "${at} + ${length}")
        string(SUBSTRING "${heading}" ${after} 2 next)
        if(next MATCHES "^[a-z]|^\\\\-")
          set(all FALSE)
        endif()
      endif()
    endforeach()
    if(all)
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "OPTIONS has no entry for ${names} of kvfix --help")
  endif()
endforeach()
if(listed LESS 10)
  message(FATAL_ERROR "kvfix --help lists only ${listed} option lines:\n${long}")
endif()
message(STATUS "${MANUAL} renders without warnings and documents every option of kvfix --help")
