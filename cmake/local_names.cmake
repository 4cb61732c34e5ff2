# The names a file keeps to itself (anonymous namespaces, static functions,
# namespace-scope constants, types and aliases defined in a .cc file, its
# macros) must differ from what the other files of its target see, since a
# batched build may compile any of them together (cmake/batches.cmake): their
# own names, the headers they include, the namespaces they bring in with
# `using namespace`. Which files share a batch shifts as files are added, and
# a build that batches nothing would never see the clash, so every build
# checks each target as a whole: before a target compiles, local_names
# (cmake/local_names/local_names.cc) reads its batchable sources and the
# project headers they include, and fails the build on a clash, naming both
# places. It runs again for a target when one of those files changes.
#
# The same reading fails the build on a name the project defines that begins
# with an underscore and a capital letter, which C++ reserves to the compiler
# and its library, in every source of the target (those compiled on their own
# too, listed as "alone <path>") and every project header they include.
#
# The program and its tests are in cmake/local_names/.

# Adds the check to every compiled target with a source of its own. Called
# once, after every folder has added its targets and sources, and before the
# batches replace them.
function(tamberlow_check_all_local_names)
  tamberlow_compiled_targets(_targets)
  list(REMOVE_ITEM _targets tamberlow_local_names)
  foreach(_t IN LISTS _targets)
    tamberlow_batchable_sources(${_t} _rel _alone)
    if(NOT _rel AND NOT _alone)
      continue()
    endif()
    get_target_property(_bin_dir ${_t} BINARY_DIR)
    set(_list "${_bin_dir}/${_t}_local_names.txt")
    set(_stamp "${_bin_dir}/${_t}_local_names.stamp")
    list(TRANSFORM _alone PREPEND "alone " OUTPUT_VARIABLE _alone_lines)
    list(JOIN _rel "\n" _text)
    list(JOIN _alone_lines "\n" _alone_text)
    file(CONFIGURE OUTPUT "${_list}" CONTENT "${_text}\n${_alone_text}\n" @ONLY)
    list(TRANSFORM _rel PREPEND "${CMAKE_SOURCE_DIR}/" OUTPUT_VARIABLE _abs)
    list(TRANSFORM _alone PREPEND "${CMAKE_SOURCE_DIR}/" OUTPUT_VARIABLE _alone_abs)
    list(APPEND _abs ${_alone_abs})
    add_custom_command(OUTPUT "${_stamp}"
      COMMAND tamberlow_local_names --check "${_stamp}" "${_list}"
      DEPENDS tamberlow_local_names "${_list}" ${_abs}
      DEPFILE "${_stamp}.d"
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
      COMMENT "Checking the local names of ${_t}"
      VERBATIM)
    add_custom_target(${_t}_local_names DEPENDS "${_stamp}")
    add_dependencies(${_t} ${_t}_local_names)
  endforeach()
endfunction()
