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
  cmake_policy(VERSION 3.25)
  # -D EXE=<program> -D DIR=<working directory> -D OUT=<ctest file>
  # -D PARTS=<file of the program's parts, one "<source>|<seconds per case>|<labels>" a line>
  # [-D TSAN_SUPPRESSIONS=<file>]: a ThreadSanitizer build's, given to every entry
  # The listing in JSON names the file of every case, and so its part.
  set(_listing "${OUT}.json")
  execute_process(COMMAND "${EXE}" --gtest_list_tests "--gtest_output=json:${_listing}"
                  WORKING_DIRECTORY "${DIR}" TIMEOUT 120
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _out RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT EXISTS "${_listing}")
    message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${_rc}):\n${_out}")
  endif()
  file(READ "${_listing}" _json)
  file(REMOVE "${_listing}")

  # Parts in the order the program lists them; a case whose file is none of
  # them (one defined in a shared helper) belongs to the first.
  file(STRINGS "${PARTS}" _part_lines)
  set(_nparts 0)
  foreach(_line IN LISTS _part_lines)
    if(NOT _line MATCHES "^([^|]+)\\|([0-9]+)\\|(.*)$")
      message(FATAL_ERROR "${PARTS}: not a part: ${_line}")
    endif()
    set(_part_file_${_nparts} "${CMAKE_MATCH_1}")
    set(_part_timeout_${_nparts} "${CMAKE_MATCH_2}")
    string(REPLACE "," ";" _part_labels_${_nparts} "${CMAKE_MATCH_3}")
    math(EXPR _nparts "${_nparts} + 1")
  endforeach()
  if(_nparts EQUAL 0)
    message(FATAL_ERROR "${PARTS} names no part of ${EXE}")
  endif()
  math(EXPR _last_part "${_nparts} - 1")

  # Entries are named <program>/<suite>[/<group>]: two programs may have a
  # suite of the same name, and `ctest -R <program>/` runs one program. A
  # suite's cases run in groups of at most TAMBERLOW_TEST_GROUP_SIZE, the
  # cases of one group from one part. Most suites are smaller than that, and
  # a process start cost as much as their cases: small suites of one part
  # that follow each other share an entry, up to TAMBERLOW_TEST_GROUP_SIZE
  # cases, named <program>/<suite>/<suite>/..., so `ctest -R /<suite>` still
  # finds each.
  get_filename_component(_program "${EXE}" NAME)
  set(_script "")
  set(_pack_suites "")
  set(_pack_cases 0)
  set(_pack_part "")
  macro(_tamberlow_entry name filter part cases)
    math(EXPR _timeout "${_part_timeout_${part}} * ${cases}")
    string(APPEND _script
      "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${DIR}]==] TIMEOUT ${_timeout}")
    if(TSAN_SUPPRESSIONS)
      # Before any options of the caller's, which so still win.
      string(APPEND _script
        " ENVIRONMENT_MODIFICATION [==[TSAN_OPTIONS=string_prepend:suppressions=${TSAN_SUPPRESSIONS}:]==]")
    endif()
    if(_part_labels_${part})
      string(JOIN ";" _labels ${_part_labels_${part}})
      string(APPEND _script " LABELS [==[${_labels}]==]")
    endif()
    string(APPEND _script ")\n")
  endmacro()
  macro(_tamberlow_flush_pack)
    if(_pack_suites)
      string(JOIN "/" _pack_name ${_pack_suites})
      list(TRANSFORM _pack_suites APPEND ".*" OUTPUT_VARIABLE _pack_filter)
      string(JOIN ":" _pack_filter ${_pack_filter})
      _tamberlow_entry("${_program}/${_pack_name}" "${_pack_filter}" ${_pack_part} ${_pack_cases})
    endif()
    set(_pack_suites "")
    set(_pack_cases 0)
    set(_pack_part "")
  endmacro()
  string(JSON _nsuites LENGTH "${_json}" testsuites)
  if(_nsuites GREATER 0)
    math(EXPR _last_suite "${_nsuites} - 1")
    foreach(_i RANGE ${_last_suite})
      string(JSON _suite_json GET "${_json}" testsuites ${_i})
      string(JSON _suite GET "${_suite_json}" name)
      string(JSON _ncases LENGTH "${_suite_json}" testsuite)
      if(_ncases EQUAL 0)
        continue()
      endif()
      # The suite's cases by part, parts in the order their first case comes.
      set(_order "")
      math(EXPR _last_case "${_ncases} - 1")
      foreach(_j RANGE ${_last_case})
        string(JSON _case GET "${_suite_json}" testsuite ${_j} name)
        string(JSON _file GET "${_suite_json}" testsuite ${_j} file)
        set(_part 0)
        foreach(_p RANGE ${_last_part})
          string(LENGTH "${_part_file_${_p}}" _plen)
          string(LENGTH "${_file}" _flen)
          if(_file STREQUAL _part_file_${_p})
            set(_part ${_p})
            break()
          elseif(_flen GREATER _plen)
            math(EXPR _from "${_flen} - ${_plen} - 1")
            string(SUBSTRING "${_file}" ${_from} -1 _tail)
            if(_tail STREQUAL "/${_part_file_${_p}}")
              set(_part ${_p})
              break()
            endif()
          endif()
        endforeach()
        if(NOT _part IN_LIST _order)
          list(APPEND _order ${_part})
          set(_cases_${_part} "")
        endif()
        list(APPEND _cases_${_part} "${_case}")
      endforeach()

      set(_groups 0)
      foreach(_part IN LISTS _order)
        list(LENGTH _cases_${_part} _n)
        math(EXPR _groups "${_groups} + (${_n} + ${TAMBERLOW_TEST_GROUP_SIZE} - 1) / ${TAMBERLOW_TEST_GROUP_SIZE}")
      endforeach()
      if(_groups EQUAL 1)
        # The whole suite, from one part: into the entry being filled when it
        # fits there, else it starts the next one.
        math(EXPR _fill "${_pack_cases} + ${_ncases}")
        if(NOT _pack_part STREQUAL _order OR _fill GREATER TAMBERLOW_TEST_GROUP_SIZE)
          _tamberlow_flush_pack()
        endif()
        list(APPEND _pack_suites "${_suite}")
        math(EXPR _pack_cases "${_pack_cases} + ${_ncases}")
        set(_pack_part ${_order})
        continue()
      endif()
      _tamberlow_flush_pack()
      set(_nth 0)
      foreach(_part IN LISTS _order)
        list(LENGTH _cases_${_part} _n)
        set(_from 0)
        while(_from LESS _n)
          list(SUBLIST _cases_${_part} ${_from} ${TAMBERLOW_TEST_GROUP_SIZE} _group)
          list(LENGTH _group _k)
          math(EXPR _from "${_from} + ${_k}")
          math(EXPR _nth "${_nth} + 1")
          list(TRANSFORM _group PREPEND "${_suite}.")
          string(JOIN ":" _filter ${_group})
          _tamberlow_entry("${_program}/${_suite}/${_nth}" "${_filter}" ${_part} ${_k})
        endwhile()
      endforeach()
    endforeach()
    _tamberlow_flush_pack()
  endif()
  file(WRITE "${OUT}" "${_script}")
  return()
endif()

# tamberlow_add_test_groups(<target>)
# The cases are listed after each link (the build lists programs side by
# side), and again when CTest reads the tests only if the program, its parts
# or this file changed since. The parts are the target's TAMBERLOW_TEST_PARTS
# (see tamberlow_test), read when the build is generated, so that a folder
# below may still add one.
function(tamberlow_add_test_groups target)
  set(_ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
  set(_include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  set(_parts_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_parts.txt")
  set(_exe "$<TARGET_FILE:${target}>")
  set(_script "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  file(GENERATE OUTPUT "${_parts_file}"
       CONTENT "$<JOIN:$<TARGET_PROPERTY:${target},TAMBERLOW_TEST_PARTS>,\n>\n")
  # One listing command, run after the link and, when stale, by CTest.
  set(_list -D "EXE=${_exe}" -D "DIR=${CMAKE_CURRENT_BINARY_DIR}" -D "OUT=${_ctest_file}"
            -D "PARTS=${_parts_file}")
  if(TAMBERLOW_TSAN)
    list(APPEND _list -D "TSAN_SUPPRESSIONS=${TAMBERLOW_TSAN_SUPPRESSIONS}")
  endif()
  list(APPEND _list -P "${_script}")
  list(JOIN _list "\" \"" _quoted)
  file(GENERATE OUTPUT "${_include_file}" CONTENT
"if(NOT EXISTS \"${_exe}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
  return()
endif()
if(NOT EXISTS \"${_ctest_file}\" OR \"${_exe}\" IS_NEWER_THAN \"${_ctest_file}\"
   OR \"${_parts_file}\" IS_NEWER_THAN \"${_ctest_file}\"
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
