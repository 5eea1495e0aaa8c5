# Gives a target's own sources an optimisation level in the optimised build
# types where the toolchain's flags for that type carry none: some NDK
# toolchain paths give Release only -DNDEBUG, and the lanes unoptimised run
# several times slower. A level the user or the toolchain set (in
# CMAKE_CXX_FLAGS or CMAKE_CXX_FLAGS_<TYPE>) is left alone.
function(md5_default_optimisation target)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    return()
  endif()
  foreach(build_type_and_level Release=-O3 RelWithDebInfo=-O2 MinSizeRel=-Os)
    string(REPLACE "=" ";" build_type_and_level "${build_type_and_level}")
    list(GET build_type_and_level 0 build_type)
    list(GET build_type_and_level 1 level)
    string(TOUPPER "${build_type}" upper_build_type)
    if(NOT " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper_build_type}} " MATCHES " -O([0-9sgz]|fast)? ")
      target_compile_options(${target} PRIVATE $<$<CONFIG:${build_type}>:${level}>)
    endif()
  endforeach()
endfunction()
