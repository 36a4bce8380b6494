# Fails, naming each offender, when one of the core's service clients includes a header of
# another, or of what is built on top of them: each client sits on the HTTP client and the
# core's shared files alone, and what needs two clients sits above both, so a client can be
# read, tested and changed without the others. Run with -DROOT=<the core folder>.
#
cmake_minimum_required(VERSION 3.25)

# CLIENTS: the folders of the clients, side by side (none includes another's headers).
# ABOVE: the folders built on the clients (no client and nothing below includes them).
# BELOW: the folders under every client (they include neither a client nor what is above).
set(CLIENTS helix gql irc)
set(ABOVE account recent_messages)
set(BELOW http service)

file(GLOB_RECURSE files ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp ${ROOT}/include/qel_core/*.hpp)
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no sources found under ${ROOT}")
endif()

# The folder a file belongs to: src/<folder>/... or include/qel_core/<folder>/...
function(folder_of path out)
  set(name "")
  file(RELATIVE_PATH rel ${ROOT} ${path})
  if(rel MATCHES "^(src|include/qel_core)/([^/]+)/")
    set(name ${CMAKE_MATCH_2})
  endif()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# A client folder that is gone (renamed, say) would pass unread: every one must be found.
foreach(client IN LISTS CLIENTS)
  if(NOT IS_DIRECTORY ${ROOT}/src/${client})
    message(FATAL_ERROR "no client folder ${ROOT}/src/${client}: update this check's folder lists")
  endif()
endforeach()

set(offenders "")
foreach(f IN LISTS files)
  folder_of("${f}" own)
  if(own IN_LIST CLIENTS)
    set(refused ${CLIENTS} ${ABOVE})
    list(REMOVE_ITEM refused ${own})
  elseif(own IN_LIST BELOW)
    set(refused ${CLIENTS} ${ABOVE})
  else()
    continue()
  endif()
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]qel_core/[^/]+/")
  foreach(line IN LISTS lines)
    if(line MATCHES "qel_core/([^/]+)/" AND CMAKE_MATCH_1 IN_LIST refused)
      file(RELATIVE_PATH rel ${ROOT} ${f})
      list(APPEND offenders "${rel} (${own}): ${line}")
    endif()
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "core clients include each other, or what sits above them:\n  ${text}")
endif()
