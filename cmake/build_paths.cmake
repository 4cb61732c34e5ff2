# The build's path map: test programs and benchmarks find the programs and
# folders of the build at run time in tamberlow_paths.txt, next to
# CMakeCache.txt, one "<key>\t<path>" a line, read by
# engine/testing/build_paths.cc. Compiled-in absolute paths would make every
# clone's objects differ and defeat the compiler cache.

# tamberlow_test_paths(<target> <MACRO>=<key> ...)
# Gives a test program the path of a built program (the key names its target)
# or of a folder registered with tamberlow_path(<key> <path>), as the macro
# <MACRO>, an expression of type const char*.
function(tamberlow_test_paths target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(_pair IN LISTS ARGN)
    string(FIND "${_pair}" "=" _eq)
    string(SUBSTRING "${_pair}" 0 ${_eq} _macro)
    math(EXPR _start "${_eq} + 1")
    string(SUBSTRING "${_pair}" ${_start} -1 _key)
    set(_def "${_macro}=::tamberlow::testing::build_path(\"${_key}\")")
    # The parts of one program (see tamberlow_test) share its macros.
    get_target_property(_defs ${target} COMPILE_DEFINITIONS)
    if(_defs)
      foreach(_old IN LISTS _defs)
        if(_old MATCHES "^${_macro}=" AND NOT _old STREQUAL _def)
          message(FATAL_ERROR "${target}: ${_macro} names two paths: ${_old} and ${_def}")
        endif()
      endforeach()
      if(_def IN_LIST _defs)
        continue()
      endif()
    endif()
    target_compile_definitions(${target} PRIVATE "${_def}")
    set_property(GLOBAL APPEND PROPERTY TAMBERLOW_PATH_KEYS ${_key})
  endforeach()
endfunction()

# tamberlow_path(<key> <path>)
# Registers a folder (or any path that is not a target's file) under <key>.
function(tamberlow_path key value)
  set_property(GLOBAL PROPERTY TAMBERLOW_PATH_VALUE_${key} "${value}")
  set_property(GLOBAL APPEND PROPERTY TAMBERLOW_PATH_KEYS ${key})
endfunction()

# Writes the map of every key registered. Called once, after every folder.
function(tamberlow_write_path_map)
  get_property(_path_keys GLOBAL PROPERTY TAMBERLOW_PATH_KEYS)
  if(_path_keys)
    list(REMOVE_DUPLICATES _path_keys)
  endif()
  set(_path_map "")
  foreach(_key IN LISTS _path_keys)
    get_property(_value GLOBAL PROPERTY TAMBERLOW_PATH_VALUE_${_key})
    if(NOT _value)
      set(_value "$<TARGET_FILE:${_key}>")
    endif()
    string(APPEND _path_map "${_key}\t${_value}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tamberlow_paths.txt CONTENT "${_path_map}")
endfunction()
