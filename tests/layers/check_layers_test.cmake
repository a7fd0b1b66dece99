# The layer check run on a fixture tree that breaks the rule in known ways: the check must fail,
# name every fault, and take no allowed include for one. Run as a script:
#   cmake -DCHECK=<cmake/CheckLayers.cmake> -DFIXTURE=<fixture dir> -P check_layers_test.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -P ${CHECK}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(text "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the layer check passed a tree that breaks the rule:\n${text}")
endif()

set(expected
  "vantoli/ui_bindings/core/router.cpp: layer ui_bindings includes vantoli/services/playlist/playlists_service.h, of the services layer it may not include"
  "vantoli/ui/web/page.h: layer ui includes vantoli/services/bookmarks/bookmarks_service.h, of the services layer it may not include"
  "vantoli/services/playlist/service.cpp: layer services includes the higher layer of vantoli/ui_bindings/core/views.h"
  "vantoli/domain/records.h: layer domain includes the higher layer of vantoli/services/bookmarks/bookmarks_service.h"
  "crossmere/fade.cpp: the stand-alone library includes vantoli/core/logger.h")
foreach(fault IN LISTS expected)
  string(FIND "${text}" "${fault}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the layer check missed: ${fault}\nIt said:\n${text}")
  endif()
endforeach()

# Every fault is one line naming a source; there are exactly the expected ones.
string(REGEX MATCHALL "\n  [^\n]+: (layer |the stand-alone library)" found "${text}")
list(LENGTH found n_found)
list(LENGTH expected n_expected)
if(NOT n_found EQUAL n_expected)
  message(FATAL_ERROR "the layer check found ${n_found} faults, not ${n_expected}:\n${text}")
endif()
