# Fails, naming each offender, when a source or header of the app includes a header of a layer
# above its own. The layers, from the bottom: base (the boot log, the queues, the shared state),
# proxy (the local server), page (the bridge and the presenters), tasks, worker (with the
# probe's headers directly in qel_app/), shell (the window: the only code that links GTK and
# WebKitGTK, so nothing below it may include its headers). Run with -DROOT=<the app folder>.
set(layers base proxy page tasks worker shell)

# The rank of the layer a path names as its first folder below src/ or qel_app/: a header
# directly in qel_app/ and anything outside the layers' folders sit with the worker.
function(layer_rank path out)
  set(rank 4)
  if(path MATCHES "^([a-z_]+)/")
    list(FIND layers "${CMAKE_MATCH_1}" found)
    if(NOT found EQUAL -1)
      set(rank ${found})
    endif()
  endif()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp ${ROOT}/include/qel_app/*.hpp)
set(offenders "")
foreach(f IN LISTS files)
  file(RELATIVE_PATH rel ${ROOT} ${f})
  string(REGEX REPLACE "^(src|include/qel_app)/" "" own "${rel}")
  layer_rank("${own}" own_rank)
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]qel_app/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^<\"]*[<\"]qel_app/([^>\"]*)[>\"].*$" "\\1" target "${line}")
    layer_rank("${target}" target_rank)
    if(target_rank GREATER own_rank)
      list(GET layers ${own_rank} own_name)
      list(GET layers ${target_rank} target_name)
      list(APPEND offenders "${rel} (${own_name}) includes qel_app/${target} (${target_name})")
    endif()
  endforeach()
endforeach()
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no sources found under ${ROOT}")
endif()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "headers of a higher layer included below it:\n  ${text}")
endif()
