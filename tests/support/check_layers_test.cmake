# Runs the layer check (cmake/check_layers.cmake, with the real table) on
# small trees made here, each with one fault or none, and fails unless the
# check finds just that: a clean tree passes, each fault fails it with its
# own line.
# Run as: cmake -DCHECK=.../check_layers.cmake -DWORK_DIR=... -P check_layers_test.cmake

set(failures "")

# layers_case(NAME EXPECTED FILE=TEXT...): EXPECTED is "pass" or a line the
# check must print when it fails.
function(layers_case name expected)
  set(root "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${root}")
  foreach(entry IN LISTS ARGN)
    string(FIND "${entry}" "=" at)
    string(SUBSTRING "${entry}" 0 ${at} path)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${entry}" ${at} -1 text)
    file(WRITE "${root}/${path}" "${text}\n")
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${root} -P "${CHECK}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "pass")
    if(NOT rc EQUAL 0)
      string(APPEND failures "  ${name}: should pass, failed:\n${out}\n")
    endif()
  else()
    string(FIND "${out}" "${expected}" found)
    if(rc EQUAL 0 OR found EQUAL -1)
      string(APPEND failures "  ${name}: should fail with \"${expected}\", gave (${rc}):\n${out}\n")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(platform "board/platform.h=// the platform layer")
set(clean "console/console.cpp=#include \"board/platform.h\"")

layers_case(clean pass ${platform} ${clean}
  "tests/console_test.cpp=#include \"console/console.cpp\"")
layers_case(include_up "console/up.cpp includes boot/startup.h: layer console uses platform, not boot"
  ${platform} ${clean} "boot/startup.h=// top" "console/up.cpp=#include \"boot/startup.h\"")
layers_case(include_across "crypto/rsa.cpp includes console/console.h: layer crypto uses platform, board, not console"
  ${platform} ${clean} "console/console.h=// beside" "board/i2c.cpp=#include \"board/platform.h\""
  "crypto/rsa.cpp=#include \"board/i2c.cpp\"\n#include \"board/platform.h\"\n#include \"console/console.h\"")
layers_case(backend_up "sim/emul.cpp includes board/i2c.h: layer sim uses platform, not board"
  ${platform} "board/i2c.h=// a driver" "sim/emul.cpp=#include \"board/platform.h\"\n#include \"board/i2c.h\"")
layers_case(consumer_up "tools/tool.cpp includes tests/helper.h: layer tools uses"
  ${platform} "tests/helper.h=// test code" "tools/tool.cpp=#include \"../tests/helper.h\"")
layers_case(named_unused "layer board names platform, but none of its files includes one of platform"
  ${platform} "board/cpld.cpp=// includes nothing")
layers_case(no_layer "newdir/x.cpp belongs to no layer" ${platform} "newdir/x.cpp=// new")
layers_case(loop "an include loop among boot/startup, boot/usb_boot"
  ${platform} "boot/startup.cpp=#include \"usb_boot.h\"" "boot/usb_boot.h=// flag"
  "boot/usb_boot.cpp=#include \"boot/startup.h\"" "boot/startup.h=// main steps"
  "boot/slot_boot.cpp=#include \"boot/startup.h\"")

if(failures)
  message(FATAL_ERROR "the layer check missed:\n${failures}")
endif()
