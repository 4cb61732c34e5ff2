# Test programs: tamberlow_test() makes one GoogleTest program of the tests of
# several folders, tamberlow_test_support() the helpers several programs
# share. Their sources are test code (the TAMBERLOW_TEST_CODE property), which
# cmake/batches.cmake batches in larger batches, and only when asked.

# Test programs are most of the build, and much of their compile time goes to
# optimising the code the shared headers expand to. They are compiled without
# optimisation in the Debug build, and without the sanitizers' checks in a
# sanitized one (the checks cost about a quarter of their compile time): the
# suite checks the libraries and programs the cases drive, which keep the
# build's flags, and every program is still linked with the sanitizers'
# runtime. TAMBERLOW_SANITIZED tells test code that what it drives is
# sanitized (its own __SANITIZE_ADDRESS__ no longer does).
option(TAMBERLOW_FAST_TEST_BUILD "Compile test programs unoptimised and, in a sanitized build, without the sanitizers' checks" ON)
function(tamberlow_fast_test_build target)
  if(TAMBERLOW_SANITIZE)
    target_compile_definitions(${target} PRIVATE TAMBERLOW_SANITIZED=1)
  endif()
  if(TAMBERLOW_FAST_TEST_BUILD)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
    if(TAMBERLOW_SANITIZE)
      target_compile_options(${target} PRIVATE -fno-sanitize=all)
    endif()
  endif()
endfunction()

# The case time-out of a kill campaign: forking and killing a writer some
# hundreds of times takes minutes on a machine whose other cores are busy,
# past the two minutes a case of its program has otherwise.
set(TAMBERLOW_KILL_CAMPAIGN_TIMEOUT 360)

# tamberlow_test(<name> [TSAN] SOURCES a.cc ... LIBS lib ... [TIMEOUT <seconds>])
# One test program per library; its cases become CTest entries a suite (or a
# few cases of one) at a time (cmake/test_groups.cmake), with a time-out of
# TIMEOUT seconds per case so one hung case cannot stall the suite. TSAN puts
# the cases under the label "tsan": the threaded tests, which a TAMBERLOW_TSAN
# build runs with `ctest -L tsan`. They stay in the default suite as well.
#
# Called again with the name of a program already defined (in the same folder,
# a folder below it or one added after it), it adds a part to that program: more sources and the
# libraries they need, with the part's own TSAN and TIMEOUT. Each program
# compiles the headers every test file includes once per batch of its sources
# and is linked once, so a library's tests cost far less built as one program
# than as one program per component. The parts of one program share its
# process: they must not differ in the global state a program sets up before
# its cases (a data-root environment of a shared helper, say), and suite
# names must differ between parts.
function(tamberlow_test name)
  if(NOT TAMBERLOW_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "TSAN" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  set(_label "")
  if(T_TSAN)
    set(_label tsan)
  endif()
  if(TARGET ${name})
    target_sources(${name} PRIVATE ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS})
  else()
    add_executable(${name} ${T_SOURCES})
    set_target_properties(${name} PROPERTIES TAMBERLOW_TEST_CODE ON)
    target_link_libraries(${name} PRIVATE ${T_LIBS} tamberlow_testing GTest::gtest GTest::gmock GTest::gtest_main)
    tamberlow_fast_test_build(${name})
    tamberlow_add_test_groups(${name})
  endif()
  # Each source's part, "<path from the source folder>|<seconds per case>|<labels>",
  # which the listing gives every suite defined in that source.
  foreach(_s IN LISTS T_SOURCES)
    cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE _abs)
    cmake_path(RELATIVE_PATH _abs BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE _rel)
    set_property(TARGET ${name} APPEND PROPERTY TAMBERLOW_TEST_PARTS "${_rel}|${T_TIMEOUT}|${_label}")
  endforeach()
endfunction()

# tamberlow_test_support(<name> SOURCES a.cc ... [LIBS lib ...])
# Helpers that several test programs share, compiled once and linked where
# they are used (LIBS <name> of tamberlow_test). An object library rather
# than an archive: every program gets all of its objects, as if the sources
# were its own, so a helper that registers itself at start-up (a GoogleTest
# environment) is never left out of a program that does not call it.
function(tamberlow_test_support name)
  if(NOT TAMBERLOW_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${T_SOURCES})
  set_target_properties(${name} PROPERTIES TAMBERLOW_TEST_CODE ON)
  target_link_libraries(${name} PUBLIC ${T_LIBS} tamberlow_testing GTest::gtest GTest::gmock)
  tamberlow_fast_test_build(${name})
endfunction()

# tamberlow_test_reused_memory(<program> <gtest filter>)
# In a sanitized build, the cases of the filter once more with memory freed
# handed back at once, as the optimized build's allocator hands it: the
# sanitizer keeps freed blocks aside for a while to catch their use, and so
# hides a reader that takes a new object for the freed one whose address it
# got. For the readers and folds of files that name sets by object.
function(tamberlow_test_reused_memory program filter)
  if(NOT TAMBERLOW_TESTS OR NOT TAMBERLOW_SANITIZE OR NOT TARGET ${program})
    return()
  endif()
  set(_name "${program}/FreedMemoryReused")
  add_test(NAME "${_name}" COMMAND ${program} "--gtest_filter=${filter}"
           WORKING_DIRECTORY "$<TARGET_FILE_DIR:${program}>")
  set_tests_properties("${_name}" PROPERTIES TIMEOUT 360 ENVIRONMENT_MODIFICATION
                       "ASAN_OPTIONS=string_append::quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
endfunction()
