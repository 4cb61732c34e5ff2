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
# from those of the other files of the same target. Every build checks that,
# batched or not (cmake/local_names.cmake).
#
# A batch pays off in a build made once, and costs in an edit loop, where one
# edited file recompiles its whole batch. So the libraries edited least are
# batched by default, and the files edited most (the daemon's libraries, the
# test programs and their helpers) only when asked: scripts/test and CI ask
# for both; a build made by hand compiles those files one by one.

option(TAMBERLOW_BATCH_BUILD "Compile sources in batches of a few files" ON)
option(TAMBERLOW_BATCH_DAEMON "Batch the daemon's own libraries too" OFF)
option(TAMBERLOW_BATCH_TESTS "Batch the test programs and their shared helpers too" OFF)

set(TAMBERLOW_BATCH_SIZE 8)
# Test programs and their shared helpers compile unoptimised, and about a
# third of a batch of eight of them is the headers every test file includes
# (GoogleTest, gmock, the JSON library), parsed and instantiated again in each
# batch. Twenty-two files to a batch pay for that once where eight paid for it
# two or three times, for about 2.5 GB of compiler memory per batch.
set(TAMBERLOW_TEST_BATCH_SIZE 22)

# The daemon's libraries: every target of this folder and below that is not
# test code (tamberlow_test and tamberlow_test_support mark theirs with the
# TAMBERLOW_TEST_CODE property).
set(TAMBERLOW_DAEMON_DIR "${CMAKE_SOURCE_DIR}/engine/hooks/recall_daemon")

# tamberlow_batchable_sources(<target> <out> [<alone>])
# The sources of <target> a batch may hold, in their listed order, as paths
# relative to the source folder: its .cc files inside the source folder,
# except those marked SKIP_UNITY_BUILD_INCLUSION (a file that must stay an
# object of its own: one a test program replaces by its own build of it, say),
# which go to <alone> when it is given.
function(tamberlow_batchable_sources target out)
  get_target_property(_srcs ${target} SOURCES)
  get_target_property(_src_dir ${target} SOURCE_DIR)
  set(_batchable "")
  set(_alone "")
  foreach(_s IN LISTS _srcs)
    if(_s MATCHES "\\.cc$" AND NOT _s MATCHES "\\$<")
      cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY "${_src_dir}" NORMALIZE OUTPUT_VARIABLE _abs)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${_abs}" NORMALIZE _inside)
      get_source_file_property(_own "${_abs}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      if(_inside)
        cmake_path(RELATIVE_PATH _abs BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE _rel)
        if(_own)
          list(APPEND _alone "${_rel}")
        else()
          list(APPEND _batchable "${_rel}")
        endif()
      endif()
    endif()
  endforeach()
  set(${out} ${_batchable} PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(${ARGV2} ${_alone} PARENT_SCOPE)
  endif()
endfunction()

# Replaces the batchable sources of <target> by batches of
# TAMBERLOW_BATCH_SIZE, or TAMBERLOW_TEST_BATCH_SIZE for test code, in their
# listed order. Other sources are kept as they are.
function(tamberlow_batch_sources target)
  tamberlow_batchable_sources(${target} _batched)
  list(LENGTH _batched _count)
  if(_count LESS 2)
    return()
  endif()
  get_target_property(_srcs ${target} SOURCES)
  get_target_property(_src_dir ${target} SOURCE_DIR)
  get_target_property(_bin_dir ${target} BINARY_DIR)
  set(_kept "")
  foreach(_s IN LISTS _srcs)
    set(_rel "")
    if(NOT _s MATCHES "\\$<")
      cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY "${_src_dir}" NORMALIZE OUTPUT_VARIABLE _abs)
      cmake_path(RELATIVE_PATH _abs BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE _rel)
    endif()
    if(NOT _rel IN_LIST _batched)
      list(APPEND _kept "${_s}")
    endif()
  endforeach()
  get_target_property(_test_code ${target} TAMBERLOW_TEST_CODE)
  if(_test_code)
    set(_size ${TAMBERLOW_TEST_BATCH_SIZE})
  else()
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

# tamberlow_compiled_targets(<out>)
# Every target of the build that compiles sources.
function(tamberlow_compiled_targets out)
  set(_found "")
  set(_dirs ${CMAKE_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        list(APPEND _found ${_t})
      endif()
    endforeach()
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
  endwhile()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# Batches every compiled target the options above ask for. Called once, after
# every folder has added its targets and sources.
function(tamberlow_batch_all_targets)
  if(NOT TAMBERLOW_BATCH_BUILD)
    return()
  endif()
  tamberlow_compiled_targets(_targets)
  foreach(_t IN LISTS _targets)
    get_target_property(_test_code ${_t} TAMBERLOW_TEST_CODE)
    get_target_property(_dir ${_t} SOURCE_DIR)
    cmake_path(IS_PREFIX TAMBERLOW_DAEMON_DIR "${_dir}" NORMALIZE _daemon)
    if(_test_code)
      set(_batch ${TAMBERLOW_BATCH_TESTS})
    elseif(_daemon)
      set(_batch ${TAMBERLOW_BATCH_DAEMON})
    else()
      set(_batch ON)
    endif()
    if(_batch)
      tamberlow_batch_sources(${_t})
    endif()
  endforeach()
endfunction()
