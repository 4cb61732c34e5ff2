# Hook programs with their libraries linked in. The hook programs run once per
# host event, and most of their own cost is start-up: the dynamic loader
# mapping and relocating the C++ runtime, ICU, PCRE2 and fmt takes longer than
# the hook's work. Optimised builds without sanitizers link those libraries
# into the hooks when their archives exist; the C library stays shared. The
# base library (engine/base/CMakeLists.txt) picks its archives for a program
# so marked.

option(TAMBERLOW_STATIC_HOOKS "Link the hook programs' libraries into them in optimised builds" ON)
set(TAMBERLOW_STATIC_HOOKS_ACTIVE OFF)
if(TAMBERLOW_STATIC_HOOKS AND NOT TAMBERLOW_SANITIZE AND NOT TAMBERLOW_TSAN
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  find_library(TAMBERLOW_PCRE2_ARCHIVE libpcre2-8.a)
  find_library(TAMBERLOW_ICUI18N_ARCHIVE libicui18n.a)
  find_library(TAMBERLOW_ICUUC_ARCHIVE libicuuc.a)
  find_library(TAMBERLOW_ICUDATA_ARCHIVE libicudata.a)
  if(TAMBERLOW_PCRE2_ARCHIVE AND TAMBERLOW_ICUI18N_ARCHIVE AND TAMBERLOW_ICUUC_ARCHIVE AND TAMBERLOW_ICUDATA_ARCHIVE)
    set(TAMBERLOW_STATIC_HOOKS_ACTIVE ON)
  endif()
endif()
# Objects hold several modules each (the base library's batches of eight
# files, see cmake/batches.cmake), so a hook that called one function of a
# batch linked all of it and whatever that calls, with 420 KB of data and
# 1.1 MB of zeroed memory that every run maps. With each function
# and datum in a section of its own, the hooks drop what they cannot reach
# (tamberlow_static_runtime links them with --gc-sections).
if(TAMBERLOW_STATIC_HOOKS_ACTIVE)
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# tamberlow_static_runtime(<program>)
# Links the program's libraries in (see TAMBERLOW_STATIC_HOOKS). Does nothing
# when the build cannot. Such a program is also linked at a fixed address:
# linked in and position-independent, it carries ~23,000 relocations into
# ~100 pages that the loader must write, each a copied page on every start
# (about 4 ms of a prompt hook's run, twice the rest of its start-up).
function(tamberlow_static_runtime target)
  if(TAMBERLOW_STATIC_HOOKS_ACTIVE)
    set_target_properties(${target} PROPERTIES TAMBERLOW_STATIC_RUNTIME ON)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -no-pie LINKER:--gc-sections)
  endif()
endfunction()
