# The layers of the boot manager and of what is built around it, lowest
# first. Each names the files that make it (path prefixes from the top of
# the tree: a file belongs to the layer with the longest prefix that starts
# its path) and the layers its code may use: include, and for the boot
# manager's own libraries also link. A layer can name only layers above it
# in this table, so every use points down. Code of a layer includes its own
# files freely; anything else it includes must be in a layer it names.
#
# This table is the one place the order is written. The top CMakeLists.txt
# makes each CORE layer a library, bootmgr_NAME, linked to the libraries of
# the layers it names (bootmgr_layer_library); check_layers.cmake reads the
# includes of every source file against it (CTest: Layers.IncludesPointDown;
# CI runs it before the first build).
#
#   bootmgr_layer(NAME [CORE] FILES prefix... [USES layer... | USES BELOW])
#
# CORE: a library of the boot manager itself. BELOW: every layer named
# before this one (the consumers: tools, tests, fuzz targets, benchmarks).
# platform is the platform layer: board/platform.h, and the backend the
# build chooses (bootmgr_platform_linux in board/, bootmgr_platform_sim in
# sim/).

set(BOOTMGR_LAYERS "")
set(BOOTMGR_CORE_LAYERS "")

function(bootmgr_layer name)
  cmake_parse_arguments(LAYER "CORE" "" "FILES;USES" ${ARGN})
  if(NOT LAYER_FILES)
    message(FATAL_ERROR "layer ${name}: no FILES")
  endif()
  if(name IN_LIST BOOTMGR_LAYERS)
    message(FATAL_ERROR "layer ${name} is in the table twice (cmake/layers.cmake)")
  endif()
  foreach(layer IN LISTS BOOTMGR_LAYERS)
    foreach(prefix IN LISTS LAYER_FILES)
      if(prefix IN_LIST BOOTMGR_LAYER_${layer}_FILES)
        message(FATAL_ERROR "layers ${layer} and ${name} both claim ${prefix} (cmake/layers.cmake)")
      endif()
    endforeach()
  endforeach()
  set(below FALSE)
  if(LAYER_USES STREQUAL "BELOW")
    set(LAYER_USES ${BOOTMGR_LAYERS})
    set(below TRUE)
  endif()
  foreach(used IN LISTS LAYER_USES)
    if(NOT used IN_LIST BOOTMGR_LAYERS)
      message(FATAL_ERROR "layer ${name} uses ${used}, which is not a layer below it (cmake/layers.cmake)")
    endif()
  endforeach()
  set(BOOTMGR_LAYER_${name}_FILES ${LAYER_FILES} PARENT_SCOPE)
  set(BOOTMGR_LAYER_${name}_USES ${LAYER_USES} PARENT_SCOPE)
  set(BOOTMGR_LAYER_${name}_BELOW ${below} PARENT_SCOPE)
  set(layers ${BOOTMGR_LAYERS} ${name})
  set(BOOTMGR_LAYERS ${layers} PARENT_SCOPE)
  if(LAYER_CORE)
    set(core ${BOOTMGR_CORE_LAYERS} ${name})
    set(BOOTMGR_CORE_LAYERS ${core} PARENT_SCOPE)
  endif()
endfunction()

# The platform layer and the simulated board's backend of it.
bootmgr_layer(platform       FILES board/platform)
bootmgr_layer(sim            FILES sim/ sim/board_root sim/board_facts USES platform)
# The boot manager, from the devices up to the start-up.
bootmgr_layer(board    CORE  FILES board/          USES platform)
bootmgr_layer(console  CORE  FILES console/        USES platform)
bootmgr_layer(crypto   CORE  FILES crypto/         USES platform board)
bootmgr_layer(image    CORE  FILES image/          USES platform board)
bootmgr_layer(process  CORE  FILES process/        USES platform image)
bootmgr_layer(launch   CORE  FILES launch/         USES platform board console image process)
bootmgr_layer(security CORE  FILES security/       USES platform board console crypto image process launch)
bootmgr_layer(install  CORE  FILES install/        USES platform board console crypto image launch security)
bootmgr_layer(rescue   CORE  FILES rescue/         USES platform board console image process install security)
bootmgr_layer(boot     CORE  FILES boot/           USES platform board crypto image process launch security install
                                                         rescue)
# Built around it: the host tools, the simulated board's tool and the
# library that lays out boards, the tests, fuzz targets and benchmarks.
bootmgr_layer(tools          FILES tools/          USES BELOW)
bootmgr_layer(simboard       FILES sim/simboard sim/board_ USES BELOW)
bootmgr_layer(tests          FILES tests/          USES BELOW)
bootmgr_layer(fuzz           FILES fuzz/           USES BELOW)
bootmgr_layer(bench          FILES bench/          USES BELOW)

# The library of a CORE layer, bootmgr_NAME, from the sources given, linked
# to the libraries of the layers it uses (the platform layer: the backend
# chosen by BOOTMGR_BACKEND). Compiled without exceptions, as all of the
# boot manager is.
function(bootmgr_layer_library name)
  if(NOT name IN_LIST BOOTMGR_CORE_LAYERS)
    message(FATAL_ERROR "bootmgr_layer_library: ${name} is no CORE layer (cmake/layers.cmake)")
  endif()
  add_library(bootmgr_${name} STATIC ${ARGN})
  target_include_directories(bootmgr_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(bootmgr_${name} PRIVATE -fno-exceptions)
  foreach(used IN LISTS BOOTMGR_LAYER_${name}_USES)
    if(used STREQUAL "platform")
      target_link_libraries(bootmgr_${name} PUBLIC bootmgr_platform_${BOOTMGR_BACKEND})
    else()
      target_link_libraries(bootmgr_${name} PUBLIC bootmgr_${used})
    endif()
  endforeach()
endfunction()
