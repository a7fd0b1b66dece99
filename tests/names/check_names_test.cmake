# The name check run on a fixture tree that breaks the rule in known ways, beside names that only
# look like such a name (in comments, texts, raw texts, character literals) and the compiler's and
# sanitizers' own, and catch blocks left empty beside those that say why and those that are only
# written in a comment or a text: the check must fail, name every fault, and nothing else. Run as
# a script:
#   cmake -DCHECK=<cmake/CheckNames.cmake> -DFIXTURE=<fixture dir> -P check_names_test.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -P ${CHECK}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(text "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the name check passed a tree that breaks the rule:\n${text}")
endif()

set(expected
  "hostling/host.cpp: _HOST_READY"
  "tests/core/parser_test.cpp: __helper"
  "vantoli/core/parser.h: _LinkParser"
  "vantoli/core/parser.h: _LABELS"
  "vantoli/core/parser.h: tag__id"
  "vantoli/ui/handlers.cpp:13: empty_catch"
  "vantoli/ui/handlers.cpp:19: empty_catch")
foreach(fault IN LISTS expected)
  string(FIND "${text}" "${fault}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the name check missed: ${fault}\nIt said:\n${text}")
  endif()
endforeach()

# Every fault is one line naming a source; there are exactly the expected ones.
string(REGEX MATCHALL "\n    [^\n]+: [A-Za-z0-9_]+" found "${text}")
list(LENGTH found n_found)
list(LENGTH expected n_expected)
if(NOT n_found EQUAL n_expected)
  message(FATAL_ERROR "the name check found ${n_found} faults, not ${n_expected}:\n${text}")
endif()
