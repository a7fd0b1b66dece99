# Fails when a source includes a layer above its own. Run as a script:
#   cmake -DROOT=<source dir> -P cmake/CheckLayers.cmake
# Layers, lowest first: core < backend < domain < services < ui (ui_bindings, ui) < app. A layer
# includes itself and the layers below it, with one exception: the user interfaces (ui_bindings,
# ui) never include a service's header, though services lie below them. They reach the services
# only through the bus, and take the records they share with them from domain and core.
# crossmere/ and hostling/ are stand-alone libraries: any layer may include them, and they
# include nothing of vantoli/ but the host callback library hostling is linked with.
if(NOT ROOT)
  message(FATAL_ERROR "CheckLayers: ROOT is not set")
endif()

set(_ranks core 0 backend 1 domain 2 services 3 ui_bindings 4 ui 4 app 5)
function(_layer_rank dir out)
  list(FIND _ranks "${dir}" i)
  if(i LESS 0)
    set(${out} -1 PARENT_SCOPE)
  else()
    math(EXPR j "${i} + 1")
    list(GET _ranks ${j} r)
    set(${out} ${r} PARENT_SCOPE)
  endif()
endfunction()

# Layers that may not include a layer below them: pairs of (including layer, included layer).
set(_barred ui_bindings services ui services)
function(_is_barred own inc out)
  set(${out} FALSE PARENT_SCOPE)
  list(LENGTH _barred n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET _barred ${i} a)
    list(GET _barred ${j} b)
    if(own STREQUAL a AND inc STREQUAL b)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# Service headers the user interfaces may include all the same: the update checker is no bus
# service but plain functions over the HTTP client, which the desktop window's update controller
# runs on its own worker threads.
set(_ui_allowed_services "vantoli/services/updates/update_checker.h")
# Includes of vantoli/ a stand-alone library may make: the libraries it links.
set(_standalone_allowed "vantoli/backend/vst/vst_host.h")

file(GLOB_RECURSE _sources RELATIVE "${ROOT}"
     "${ROOT}/vantoli/*.h" "${ROOT}/vantoli/*.cpp"
     "${ROOT}/crossmere/*.h" "${ROOT}/crossmere/*.cpp"
     "${ROOT}/hostling/*.h" "${ROOT}/hostling/*.cpp")

set(_faults "")
foreach(src IN LISTS _sources)
  file(STRINGS "${ROOT}/${src}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]vantoli/")
  if(NOT _includes)
    continue()
  endif()
  string(REGEX MATCH "^[^/]+" _top "${src}")
  if(_top STREQUAL "vantoli")
    string(REGEX MATCH "^vantoli/([^/]+)/" _m "${src}")
    set(_own "${CMAKE_MATCH_1}")
    _layer_rank("${_own}" _own_rank)
    if(_own_rank LESS 0)
      continue()  # programs and files outside the layer folders
    endif()
  endif()
  foreach(line IN LISTS _includes)
    string(REGEX MATCH "[\"<](vantoli/[^\">]+)[\">]" _m "${line}")
    set(_inc "${CMAKE_MATCH_1}")
    if(NOT _top STREQUAL "vantoli")
      list(FIND _standalone_allowed "${_inc}" _ok)
      if(_ok LESS 0)
        list(APPEND _faults "${src}: the stand-alone library includes ${_inc}")
      endif()
      continue()
    endif()
    string(REGEX MATCH "^vantoli/([^/]+)/" _m "${_inc}")
    set(_inc_layer "${CMAKE_MATCH_1}")
    _layer_rank("${_inc_layer}" _inc_rank)
    _is_barred("${_own}" "${_inc_layer}" _bar)
    list(FIND _ui_allowed_services "${_inc}" _allowed)
    if(_bar AND _allowed GREATER -1)
      set(_bar FALSE)
    endif()
    if(_inc_rank GREATER _own_rank)
      list(APPEND _faults "${src}: layer ${_own} includes the higher layer of ${_inc}")
    elseif(_bar)
      list(APPEND _faults "${src}: layer ${_own} includes ${_inc}, of the ${_inc_layer} layer it may not include")
    endif()
  endforeach()
endforeach()

if(_faults)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "Includes that break the layer rule:\n  ${_text}")
endif()
