# The tools that make a build faster without changing what it builds: the
# compiler cache and a fast linker, each used when installed and switched off
# by its option.

option(TAMBERLOW_CCACHE "Compile through ccache when it is installed" ON)
option(TAMBERLOW_FAST_LINKER "Link with mold (else gold) when the compiler can" ON)

# The compiler cache keys paths under the source folder relative to it and
# leaves the working directory out, so a fresh clone in another folder reuses
# what an earlier build of the same sources compiled.
if(TAMBERLOW_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(TAMBERLOW_CCACHE_PROGRAM ccache)
  if(TAMBERLOW_CCACHE_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        CCACHE_NOHASHDIR=1 ${TAMBERLOW_CCACHE_PROGRAM})
  endif()
endif()

# Linking the sanitized test programs is a large share of a build; mold and
# gold are much faster at it than the default linker.
if(TAMBERLOW_FAST_LINKER)
  include(CheckLinkerFlag)
  foreach(_ld IN ITEMS mold gold)
    check_linker_flag(CXX "-fuse-ld=${_ld}" TAMBERLOW_HAVE_LD_${_ld})
    if(TAMBERLOW_HAVE_LD_${_ld})
      add_link_options(-fuse-ld=${_ld})
      break()
    endif()
  endforeach()
endif()
