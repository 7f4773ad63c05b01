# Checks the includes of every source file in the tree against the layers of
# cmake/layers.cmake. Fails when:
# - a file belongs to no layer;
# - a file includes one of another layer that its own layer does not name
#   (an include that points up, or across to a layer not named);
# - a layer names one that none of its files includes (the table, and the
#   drawing of it in README.md, say more than the code does);
# - files include one another in a loop (x.h or x.cpp including y.h, and y.h
#   or y.cpp including x.h, through any chain): inside a layer, where the
#   order of the table cannot see it.
#
#   cmake [-DSOURCE_DIR=...] -P cmake/check_layers.cmake
#
# Quoted includes only: "folder/file.h" from the top of the tree, or a bare
# "file.h" beside the including file. One that names no file of the tree (a
# generated or a system header) is not checked.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
include("${CMAKE_CURRENT_LIST_DIR}/layers.cmake")

# The layer of a path: the longest FILES prefix that starts it, or "".
function(layer_of path out)
  set(best "")
  set(best_length 0)
  foreach(layer IN LISTS BOOTMGR_LAYERS)
    foreach(prefix IN LISTS BOOTMGR_LAYER_${layer}_FILES)
      string(LENGTH "${prefix}" length)
      string(SUBSTRING "${path}" 0 ${length} start)
      if(start STREQUAL prefix AND length GREATER best_length)
        set(best ${layer})
        set(best_length ${length})
      endif()
    endforeach()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# A file's module: its path without extensions (x.h, x.cpp and x.cpp.in are
# one).
function(module_of path out)
  string(REGEX REPLACE "\\.(h|hpp|c|cc|cpp)(\\.in)?$" "" module "${path}")
  set(${out} "${module}" PARENT_SCOPE)
endfunction()

# Every source file outside the build trees and dot folders.
file(GLOB top_entries RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(files "")
foreach(entry IN LISTS top_entries)
  if(entry MATCHES "^(\\.|build)" OR NOT IS_DIRECTORY "${SOURCE_DIR}/${entry}")
    continue()
  endif()
  file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}"
    "${SOURCE_DIR}/${entry}/*.h" "${SOURCE_DIR}/${entry}/*.hpp" "${SOURCE_DIR}/${entry}/*.c"
    "${SOURCE_DIR}/${entry}/*.cc" "${SOURCE_DIR}/${entry}/*.cpp" "${SOURCE_DIR}/${entry}/*.cpp.in")
  list(APPEND files ${found})
endforeach()
list(SORT files)

set(errors "")
set(modules "")
foreach(layer IN LISTS BOOTMGR_LAYERS)
  set(used_${layer} "")
endforeach()
foreach(file IN LISTS files)
  layer_of("${file}" layer)
  if(NOT layer)
    string(APPEND errors "  ${file} belongs to no layer\n")
    continue()
  endif()
  set(has_files_${layer} TRUE)
  module_of("${file}" module)
  list(APPEND modules "${module}")
  get_filename_component(directory "${file}" DIRECTORY)
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    # As the compiler looks: beside the including file first, then from the
    # top of the tree (the one include directory).
    if(EXISTS "${SOURCE_DIR}/${directory}/${name}")
      set(included "${directory}/${name}")
    elseif(EXISTS "${SOURCE_DIR}/${name}")
      set(included "${name}")
    else()
      continue()
    endif()
    get_filename_component(included "${SOURCE_DIR}/${included}" ABSOLUTE)
    file(RELATIVE_PATH included "${SOURCE_DIR}" "${included}")
    layer_of("${included}" to)
    module_of("${included}" to_module)
    if(NOT to_module STREQUAL module)
      list(APPEND edges_${module} "${to_module}")
    endif()
    if(NOT to OR to STREQUAL layer)
      continue()
    endif()
    if(to IN_LIST BOOTMGR_LAYER_${layer}_USES)
      list(APPEND used_${layer} ${to})
    else()
      string(JOIN ", " allowed ${BOOTMGR_LAYER_${layer}_USES})
      if(NOT allowed)
        set(allowed "nothing else")
      endif()
      string(APPEND errors "  ${file} includes ${included}: layer ${layer} uses ${allowed}, not ${to}\n")
    endif()
  endforeach()
endforeach()

# Names in the table that no include needs (of the layers with files here).
foreach(layer IN LISTS BOOTMGR_LAYERS)
  if(BOOTMGR_LAYER_${layer}_BELOW OR NOT has_files_${layer})
    continue()
  endif()
  foreach(used IN LISTS BOOTMGR_LAYER_${layer}_USES)
    if(NOT used IN_LIST used_${layer})
      string(APPEND errors "  layer ${layer} names ${used}, but none of its files includes one of ${used}\n")
    endif()
  endforeach()
endforeach()

# Include loops: take away, pass after pass, every module whose includes all
# lead to modules already taken away, then every module that none of those
# left includes; what is left lies on a loop (or between two).
list(REMOVE_DUPLICATES modules)
set(left ${modules})
foreach(pass RANGE 1 2)
  while(left)
    set(still "")
    if(pass EQUAL 2)
      set(included_by_left "")
      foreach(module IN LISTS left)
        list(APPEND included_by_left ${edges_${module}})
      endforeach()
    endif()
    foreach(module IN LISTS left)
      set(keep FALSE)
      if(pass EQUAL 1)
        foreach(to IN LISTS edges_${module})
          if(to IN_LIST left)
            set(keep TRUE)
            break()
          endif()
        endforeach()
      elseif(module IN_LIST included_by_left)
        set(keep TRUE)
      endif()
      if(keep)
        list(APPEND still "${module}")
      endif()
    endforeach()
    if(still STREQUAL left)
      break()
    endif()
    set(left ${still})
  endwhile()
endforeach()
if(left)
  string(JOIN ", " loop ${left})
  string(APPEND errors "  an include loop among ${loop}\n")
endif()

list(LENGTH files count)
if(errors)
  message(FATAL_ERROR "layers (cmake/layers.cmake): ${count} files, includes that do not point down:\n${errors}")
endif()
message(STATUS "layers: ${count} files, every include points down (cmake/layers.cmake)")
