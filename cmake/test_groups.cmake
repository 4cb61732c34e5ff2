# CTest entries for a GoogleTest program, a few cases per entry.
#
# A sanitized test program takes 0.3 to 1 s of CPU just to start (relocating a
# large binary, registering its globals with the sanitizer, the leak check at
# exit), far more than most of its cases take to run. One process per case
# spent most of the suite's time starting processes, so the cases of one test
# suite run together, in groups of at most TAMBERLOW_TEST_GROUP_SIZE, each
# group a CTest entry of its own: still small enough to spread over many
# cores and to name the suite that failed.
#
# Included by the top CMakeLists for tamberlow_add_test_groups(); run as a
# script (cmake -P) after each link to list the program's cases.

set(TAMBERLOW_TEST_GROUP_SIZE 8)

if(CMAKE_SCRIPT_MODE_FILE)
  # -D EXE=<program> -D DIR=<working directory> -D OUT=<ctest file>
  # -D TIMEOUT=<seconds per case> -D LABELS=<labels or empty>
  execute_process(COMMAND "${EXE}" --gtest_list_tests
                  WORKING_DIRECTORY "${DIR}" TIMEOUT 120
                  OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${_rc}):\n${_out}")
  endif()
  string(REPLACE ";" "" _out "${_out}")
  string(REPLACE "\n" ";" _lines "${_out}")

  # Suites in listed order, each with its cases.
  set(_suites "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\.$")
      set(_suite "${CMAKE_MATCH_1}")
      list(APPEND _suites "${_suite}")
      set(_cases_${_suite} "")
    elseif(_line MATCHES "^  ([A-Za-z_][A-Za-z0-9_]*)$" AND DEFINED _suite)
      list(APPEND _cases_${_suite} "${CMAKE_MATCH_1}")
    endif()
  endforeach()

  # Entries are named <program>/<suite>[/<group>]: two programs may have a
  # suite of the same name, and `ctest -R <program>/` runs one program.
  get_filename_component(_program "${EXE}" NAME)
  set(_script "")
  foreach(_suite IN LISTS _suites)
    list(LENGTH _cases_${_suite} _n)
    if(_n EQUAL 0)
      continue()
    endif()
    math(EXPR _groups "(${_n} + ${TAMBERLOW_TEST_GROUP_SIZE} - 1) / ${TAMBERLOW_TEST_GROUP_SIZE}")
    math(EXPR _last "${_groups} - 1")
    foreach(_g RANGE ${_last})
      math(EXPR _from "${_g} * ${TAMBERLOW_TEST_GROUP_SIZE}")
      list(SUBLIST _cases_${_suite} ${_from} ${TAMBERLOW_TEST_GROUP_SIZE} _group)
      list(LENGTH _group _k)
      if(_groups EQUAL 1)
        set(_name "${_program}/${_suite}")
        set(_filter "${_suite}.*")
      else()
        math(EXPR _nth "${_g} + 1")
        set(_name "${_program}/${_suite}/${_nth}")
        list(TRANSFORM _group PREPEND "${_suite}.")
        string(JOIN ":" _filter ${_group})
      endif()
      math(EXPR _timeout "${TIMEOUT} * ${_k}")
      string(APPEND _script
        "add_test([==[${_name}]==] [==[${EXE}]==] [==[--gtest_filter=${_filter}]==])\n"
        "set_tests_properties([==[${_name}]==] PROPERTIES WORKING_DIRECTORY [==[${DIR}]==] TIMEOUT ${_timeout}")
      if(LABELS)
        string(APPEND _script " LABELS ${LABELS}")
      endif()
      string(APPEND _script ")\n")
    endforeach()
  endforeach()
  file(WRITE "${OUT}" "${_script}")
  return()
endif()

# tamberlow_add_test_groups(<target> TIMEOUT <seconds per case> [LABELS ...])
# The cases are listed after each link (the build lists programs side by
# side), and again when CTest reads the tests only if the program or this
# file changed since.
function(tamberlow_add_test_groups target)
  cmake_parse_arguments(G "" "TIMEOUT" "LABELS" ${ARGN})
  set(_ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
  set(_include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  set(_exe "$<TARGET_FILE:${target}>")
  set(_script "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  string(JOIN "\\;" _labels ${G_LABELS})
  # One listing command, run after the link and, when stale, by CTest.
  set(_list -D "EXE=${_exe}" -D "DIR=${CMAKE_CURRENT_BINARY_DIR}" -D "OUT=${_ctest_file}"
            -D "TIMEOUT=${G_TIMEOUT}" -D "LABELS=${_labels}" -P "${_script}")
  list(JOIN _list "\" \"" _quoted)
  file(GENERATE OUTPUT "${_include_file}" CONTENT
"if(NOT EXISTS \"${_exe}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
  return()
endif()
if(NOT EXISTS \"${_ctest_file}\" OR \"${_exe}\" IS_NEWER_THAN \"${_ctest_file}\"
   OR \"${_script}\" IS_NEWER_THAN \"${_ctest_file}\")
  execute_process(COMMAND \"${CMAKE_COMMAND}\" \"${_quoted}\" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    file(REMOVE \"${_ctest_file}\")
    add_test(${target}_NOT_LISTED ${target}_NOT_LISTED)
    return()
  endif()
endif()
include(\"${_ctest_file}\")
")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" ${_list}
    BYPRODUCTS "${_ctest_file}"
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include_file}")
endfunction()
