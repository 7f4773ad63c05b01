# bootmgr_emulated_program(<var> <target>)
#
# Sets <var> to a path the host can execute that runs <target>'s program
# with the arguments given. Natively that is the program itself. In a cross
# build it is a small host script, <build>/emulated/<target>, that starts the
# program under CMAKE_CROSSCOMPILING_EMULATOR (qemu-user): tests that start
# the boot manager or a tool as a process (execv, posix_spawn, a pseudo-
# terminal) then work unchanged, and so do the programs those start.
#
# A target imported from the host (imgtool in a cross build) runs as it is.
function(bootmgr_emulated_program var target)
  set(host_program FALSE)
  if(TARGET ${target})
    get_target_property(host_program ${target} IMPORTED)
  endif()
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR AND NOT host_program)
    set(script "${CMAKE_BINARY_DIR}/emulated/${target}")
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
    file(GENERATE OUTPUT "${script}"
      CONTENT "#!/bin/sh\nexec \"${emulator}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(${var} "${script}" PARENT_SCOPE)
  else()
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
  endif()
endfunction()
