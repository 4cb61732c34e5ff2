# The daemon's engine is made of components (engine/hooks/recall_daemon/*/),
# each a static library that links exactly the components it calls, as the
# order at the top of memory_engine.h tells: a component never calls one
# above it, nor one it does not name. Every build checks that (the check is
# cmake/check_layering.sh): a component that includes a header of a
# component it does not link, from the source folder or relative to the
# including file, or whose objects need a symbol defined in one, fails the
# build, naming the file or the symbol.
#
# The shared pieces every component may use (configuration, switches,
# predicates, patterns, the engine's state and locks) are recall_daemon_common,
# which uses no component.

# tamberlow_daemon_component(<name> SOURCES <file>... [COMPONENTS <name>...] [LIBS <target>...])
# The library recall_daemon_<name> of the sources, linking
# recall_daemon_common, the libraries of the COMPONENTS it calls and LIBS.
function(tamberlow_daemon_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;COMPONENTS;LIBS" ${ARGN})
  set(_target recall_daemon_${name})
  add_library(${_target} STATIC ${ARG_SOURCES})
  set(_links recall_daemon_common)
  foreach(_c IN LISTS ARG_COMPONENTS)
    list(APPEND _links recall_daemon_${_c})
  endforeach()
  target_link_libraries(${_target} PUBLIC ${_links} ${ARG_LIBS})
  set_property(TARGET ${_target} PROPERTY TAMBERLOW_DAEMON_COMPONENTS ${ARG_COMPONENTS})
  set_property(GLOBAL APPEND PROPERTY TAMBERLOW_LIBS ${_target})
  set_property(GLOBAL APPEND PROPERTY TAMBERLOW_DAEMON_COMPONENT_NAMES ${name})
endfunction()

# Adds the layering check of every component, and of common/, and makes
# <target> (the library that binds them all) wait for it, so that any build
# of the daemon or its tests runs it. The check judges the files of each
# component's folder but its tests (*_test.cc), which belong to the daemon's
# test programs: its sources, its headers and any other helper kept there, so
# a folder holds only what its component may use. It runs again when one of
# them changes, or a file comes or goes. Called once every component is
# added, and before the batches replace their sources.
function(tamberlow_check_daemon_layering target)
  get_property(_names GLOBAL PROPERTY TAMBERLOW_DAEMON_COMPONENT_NAMES)
  set(_text "")
  set(_targets "")
  set(_judged "")
  foreach(_n IN ITEMS common ${_names})
    set(_t recall_daemon_${_n})
    get_target_property(_deps ${_t} TAMBERLOW_DAEMON_COMPONENTS)
    if(NOT _deps)
      set(_deps "")
    endif()
    tamberlow_batchable_sources(${_t} _files)
    get_target_property(_dir ${_t} SOURCE_DIR)
    file(GLOB_RECURSE _own CONFIGURE_DEPENDS "${_dir}/*.h" "${_dir}/*.cc")
    list(FILTER _own EXCLUDE REGEX "_test\\.cc$")
    foreach(_f IN LISTS _own)
      list(APPEND _judged "${_f}")
      cmake_path(RELATIVE_PATH _f BASE_DIRECTORY "${CMAKE_SOURCE_DIR}")
      list(APPEND _files "${_f}")
    endforeach()
    list(REMOVE_DUPLICATES _files)
    list(JOIN _deps " " _deps)
    list(JOIN _files " " _files)
    # One line per component: name, archive, the components it links, the
    # files of its folder it answers for.
    string(APPEND _text "${_n}|$<TARGET_FILE:${_t}>|${_deps}|${_files}\n")
    list(APPEND _targets ${_t})
  endforeach()
  set(_list "${CMAKE_BINARY_DIR}/recall_daemon_layering.txt")
  set(_stamp "${CMAKE_BINARY_DIR}/recall_daemon_layering.stamp")
  file(GENERATE OUTPUT "${_list}" CONTENT "${_text}")
  set(_script "${CMAKE_SOURCE_DIR}/cmake/check_layering.sh")
  add_custom_command(OUTPUT "${_stamp}"
    COMMAND bash "${_script}" "${_list}" "${CMAKE_NM}"
    COMMAND ${CMAKE_COMMAND} -E touch "${_stamp}"
    DEPENDS "${_script}" "${_list}" ${_targets} ${_judged}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    COMMENT "Checking the layering of the daemon's components"
    VERBATIM)
  add_custom_target(recall_daemon_layering DEPENDS "${_stamp}")
  add_dependencies(${target} recall_daemon_layering)
endfunction()
