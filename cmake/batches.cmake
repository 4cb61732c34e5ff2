# Batched compilation: a target's sources compiled a few files at a time, each
# batch one generated file that includes them. The headers every file shares
# (the standard library, the JSON library, GoogleTest) are then read, and
# their templates compiled, once per batch instead of once per file: most of
# this code base's compile time goes there.
#
# CMake's own UNITY_BUILD is not used: up to CMake 3.31 it includes each
# source by its absolute path, so every clone's batch files differ and the
# compiler cache misses on all of them. These batches name each source
# relative to the source folder, found through the include path, and are the
# same in every clone.
#
# Files compiled together share one translation unit: names local to one
# file (anonymous namespaces, static functions and constants) must differ
# from those of the other files of the same target.

set(TAMBERLOW_BATCH_SIZE 8)
# Test programs and their shared helpers compile unoptimised, and about a
# third of a batch of eight of them is the headers every test file includes
# (GoogleTest, gmock, the JSON library), parsed and instantiated again in each
# batch. Twenty-two files to a batch pay for that once where eight paid for it
# two or three times, for about 2.5 GB of compiler memory per batch.
set(TAMBERLOW_TEST_BATCH_SIZE 22)

# Replaces the .cc sources of <target> that lie in the source folder by
# batches of TAMBERLOW_BATCH_SIZE (or of the target's own TAMBERLOW_BATCH_SIZE
# property), in their listed order. Other sources are
# kept as they are, and so are those marked SKIP_UNITY_BUILD_INCLUSION: a
# file that must stay an object of its own (one a test program replaces by
# its own build of it, say).
function(tamberlow_batch_sources target)
  get_target_property(_srcs ${target} SOURCES)
  get_target_property(_src_dir ${target} SOURCE_DIR)
  get_target_property(_bin_dir ${target} BINARY_DIR)
  set(_batched "")
  set(_kept "")
  foreach(_s IN LISTS _srcs)
    set(_rel "")
    if(_s MATCHES "\\.cc$" AND NOT _s MATCHES "\\$<")
      cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY "${_src_dir}" NORMALIZE OUTPUT_VARIABLE _abs)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${_abs}" NORMALIZE _inside)
      get_source_file_property(_own "${_abs}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      if(_inside AND NOT _own)
        cmake_path(RELATIVE_PATH _abs BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE _rel)
      endif()
    endif()
    if(_rel)
      list(APPEND _batched "${_rel}")
    else()
      list(APPEND _kept "${_s}")
    endif()
  endforeach()
  list(LENGTH _batched _count)
  if(_count LESS 2)
    return()
  endif()
  get_target_property(_size ${target} TAMBERLOW_BATCH_SIZE)
  if(NOT _size)
    set(_size ${TAMBERLOW_BATCH_SIZE})
  endif()

  set(_files "")
  set(_index 0)
  while(_index LESS _count)
    math(EXPR _batch "${_index} / ${_size}")
    math(EXPR _end "${_index} + ${_size}")
    set(_text "// Generated: sources of ${target} compiled as one file.\n")
    while(_index LESS _count AND _index LESS _end)
      list(GET _batched ${_index} _rel)
      string(APPEND _text "#include \"${_rel}\"\n")
      math(EXPR _index "${_index} + 1")
    endwhile()
    set(_file "${_bin_dir}/${target}_batches/batch_${_batch}.cc")
    # Written only when the text changes, so a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT "${_file}" CONTENT "${_text}" @ONLY)
    list(APPEND _files "${_file}")
  endwhile()
  set_property(TARGET ${target} PROPERTY SOURCES ${_kept} ${_files})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# Every target defined in <dir> and the folders below it.
function(tamberlow_targets_below dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    tamberlow_targets_below(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# Batches every compiled target of the build except those named.
function(tamberlow_batch_all_targets)
  cmake_parse_arguments(B "" "" "EXCEPT" ${ARGN})
  tamberlow_targets_below(${CMAKE_SOURCE_DIR} _targets)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       AND NOT _t IN_LIST B_EXCEPT)
      tamberlow_batch_sources(${_t})
    endif()
  endforeach()
endfunction()
