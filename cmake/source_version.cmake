# BOOTMGR_SOURCE_VERSION: the source the host tools were built from, for
# their --version (git describe when configured; "unknown" outside a git
# checkout).
if(NOT DEFINED BOOTMGR_SOURCE_VERSION)
  execute_process(COMMAND git describe --always --dirty WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE BOOTMGR_SOURCE_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT BOOTMGR_SOURCE_VERSION)
    set(BOOTMGR_SOURCE_VERSION "unknown")
  endif()
endif()
