# Writes one browser page as it is served: the page's line "/* @include NAME */" (inside its
# <script> element) replaced by the whole of the shared script NAME, so each page goes out as one
# self-contained document while the script has one source.
# Run as: cmake -DPAGE=<page.html> -DSCRIPT=<script.js> -DOUTPUT=<out.html> -P WebPage.cmake
# A page without the marker, or with a marker naming another file, stops the build: a page that
# shipped without its script would load as a dead shell.
foreach(arg PAGE SCRIPT OUTPUT)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "WebPage.cmake: ${arg} is not set")
  endif()
endforeach()

file(READ "${PAGE}" page)
file(READ "${SCRIPT}" script)
get_filename_component(name "${SCRIPT}" NAME)
set(marker "/* @include ${name} */\n")

string(FIND "${page}" "${marker}" first)
string(FIND "${page}" "${marker}" last REVERSE)
if(first EQUAL -1)
  message(FATAL_ERROR "${PAGE}: no line '/* @include ${name} */' to put the script in")
endif()
if(NOT first EQUAL last)
  message(FATAL_ERROR "${PAGE}: the script '${name}' is included more than once")
endif()
string(REPLACE "${marker}" "" rest "${page}")
string(FIND "${rest}" "@include" left)
if(NOT left EQUAL -1)
  message(FATAL_ERROR "${PAGE}: an include marker names a file other than '${name}'")
endif()
string(REPLACE "${marker}" "${script}" built "${page}")
file(WRITE "${OUTPUT}" "${built}")
