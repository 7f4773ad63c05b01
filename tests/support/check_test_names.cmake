# Fails when a CTest name carries more than a test's own name: the
# parameter bytes that discovery may append ("# GetParam() = 40-byte object
# <...>", heap addresses that change from run to run), or a '#' at all.
# Run as: cmake -DBUILD_DIR=... -DCTEST=... -P check_test_names.cmake
execute_process(COMMAND "${CTEST}" -N WORKING_DIRECTORY "${BUILD_DIR}" OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest -N failed in ${BUILD_DIR}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(bad "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ *Test +#[0-9]+: (.*)$")
    set(name "${CMAKE_MATCH_1}")
    string(LENGTH "${name}" length)
    if(name MATCHES "[# <>]" OR length GREATER 120)
      string(APPEND bad "  ${name}\n")
    endif()
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "test names with parameter bytes, blanks or over 120 characters:\n${bad}")
endif()
