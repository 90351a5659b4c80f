# Fails when a room of src/ includes a header of a room above it (or of a
# room beside it), or when a file outside the methods and the top includes
# the class header git_api.h. Run by CTest: cmake -DSRC=<src> -P rooms_check.cmake
#
cmake_minimum_required(VERSION 3.25)

# Each room and the rooms it may include, besides its own headers; src/
# itself (the class and its registration) is the top and may include all.
set(allowed_util "")
set(allowed_process util)
set(allowed_transport util process)
set(allowed_repository util process)
set(allowed_methods util process transport repository top)
set(allowed_top util process transport repository methods)
set(rooms util process transport repository methods)

# Where each header lives.
file(GLOB top_headers RELATIVE ${SRC} ${SRC}/*.h)
foreach(header IN LISTS top_headers)
  set(room_of_${header} top)
endforeach()
foreach(room IN LISTS rooms)
  file(GLOB headers RELATIVE ${SRC}/${room} ${SRC}/${room}/*.h)
  foreach(header IN LISTS headers)
    set(room_of_${header} ${room})
  endforeach()
endforeach()

set(faults "")
foreach(room IN LISTS rooms ITEMS top)
  if(room STREQUAL "top")
    file(GLOB files ${SRC}/*.h ${SRC}/*.cpp)
  else()
    file(GLOB files ${SRC}/${room}/*.h ${SRC}/${room}/*.cpp)
  endif()
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" header "${line}")
      get_filename_component(header "${header}" NAME)
      if(NOT DEFINED room_of_${header})
        continue()
      endif()
      set(to ${room_of_${header}})
      file(RELATIVE_PATH shown ${SRC} ${file})
      if(header STREQUAL "git_api.h" AND NOT room MATCHES "^(methods|top)$")
        list(APPEND faults "${shown} includes the class header git_api.h")
      elseif(NOT to STREQUAL room AND NOT to IN_LIST allowed_${room})
        list(APPEND faults "${shown} (room ${room}) includes ${header} of the room ${to}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " shown)
  message(FATAL_ERROR "Includes against the rooms' direction (src/README.md):\n  ${shown}")
endif()
message(STATUS "Every include of src/ goes down")
