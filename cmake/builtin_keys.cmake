# The check of a public key file that is to be built into the boot manager
# (security/CMakeLists.txt). Also runs on its own, for the tests:
#   cmake -DKEY_FILE=path -P cmake/builtin_keys.cmake
# prints "KEY_FILE: a usable key" or stops with the configuration's message.

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Reads the key file named by the cache variable `option` into `out_var` as
# the lines of a C string literal, or stops the configuration with a message
# that says what is wrong. The key store takes exactly the form that
# "openssl pkey -pubout" writes for an RSA-2048 key with a 3-byte exponent:
# the armour, six Base64 lines of 64 characters and one of 8 (a
# SubjectPublicKeyInfo of 294 bytes), each line ending in a line feed.
function(bootmgr_builtin_key option out_var)
  set(given "${${option}}")
  get_filename_component(path "${given}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
  set(form "a 451-character RSA-2048 public key in PEM form: \"-----BEGIN PUBLIC KEY-----\", six Base64 lines of 64 characters and one of 8, \"-----END PUBLIC KEY-----\", every line ending in a line feed (make it with: openssl pkey -in KEY.pem -pubout -out KEY.pub.pem)")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "${option}: no key file ${path}; give ${form}")
  endif()
  file(SIZE "${path}" size)
  file(READ "${path}" text)
  if(text MATCHES "^-----BEGIN [A-Z ]*PRIVATE KEY-----")
    message(FATAL_ERROR "${option}: ${path} is a PRIVATE key: only the public half goes into the boot manager; give ${form}")
  endif()
  if(NOT size EQUAL 451)
    message(FATAL_ERROR "${option}: ${path} has ${size} bytes, not 451; it must be ${form}")
  endif()
  set(b64 "[A-Za-z0-9+/]")
  string(REPEAT "${b64}" 20 rest_of_first)
  string(REPEAT "${b64}" 64 line)
  string(REPEAT "${line}\n" 5 middle)
  string(REPEAT "${b64}" 8 last)
  # The DER of an RSA-2048 SubjectPublicKeyInfo begins with the same 33
  # bytes (sequence lengths, rsaEncryption, the 257-byte modulus' tag and
  # length): 44 Base64 characters.
  set(prefix "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA")
  set(pattern "^-----BEGIN PUBLIC KEY-----\n${prefix}${rest_of_first}\n${middle}${last}\n-----END PUBLIC KEY-----\n$")
  if(NOT text MATCHES "${pattern}")
    if(NOT text MATCHES "^-----BEGIN PUBLIC KEY-----\n")
      set(why "it does not start with the line \"-----BEGIN PUBLIC KEY-----\"")
    elseif(NOT text MATCHES "^-----BEGIN PUBLIC KEY-----\n${prefix}")
      set(why "it is not an RSA-2048 SubjectPublicKeyInfo")
    else()
      set(why "its lines are not as expected")
    endif()
    message(FATAL_ERROR "${option}: ${path}: ${why}; it must be ${form}")
  endif()
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  endif()
  string(REPLACE "\n" "\\n\"\n    \"" literal "${text}")
  set(${out_var} "\"${literal}\"" PARENT_SCOPE)
  set(${out_var}_PATH "${path}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  bootmgr_builtin_key(KEY_FILE key_text)
  message(STATUS "KEY_FILE: a usable key")
endif()
