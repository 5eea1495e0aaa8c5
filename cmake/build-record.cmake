# Writes md5-build.json into the build folder: the library's version and
# what it was built for, so that scripts/android-aar.py labels a package with
# what the build used rather than with defaults. On Android, the ABI, the
# API level the NDK's toolchain settled on (it raises a level below the
# NDK's lowest), the NDK's version from its source.properties, and the C++
# runtime, as the NDK's toolchain file (ANDROID_*) or CMake's own Android
# support (CMAKE_ANDROID_*, CMAKE_SYSTEM_VERSION) gives them; a value that
# neither gave is written as null, and the packer refuses it.
function(md5_write_build_record path)
  if(NOT ANDROID)
    file(WRITE "${path}" "{\n  \"version\": \"${PROJECT_VERSION}\",\n  \"system\": \"${CMAKE_SYSTEM_NAME}\"\n}\n")
    return()
  endif()
  set(ndk_revision null)
  set(ndk_major null)
  foreach(ndk "${ANDROID_NDK}" "${CMAKE_ANDROID_NDK}")
    if(ndk AND EXISTS "${ndk}/source.properties")
      file(STRINGS "${ndk}/source.properties" revision REGEX "^Pkg\\.Revision *= *[0-9]")
      if(revision MATCHES "= *(([0-9]+)[0-9.]*)")
        set(ndk_revision "\"${CMAKE_MATCH_1}\"")
        set(ndk_major ${CMAKE_MATCH_2})
        break()
      endif()
    endif()
  endforeach()
  set(api null)
  if(ANDROID_PLATFORM_LEVEL MATCHES "^[0-9]+$")
    set(api ${ANDROID_PLATFORM_LEVEL})
  elseif(CMAKE_SYSTEM_VERSION MATCHES "^[0-9]+$")
    set(api ${CMAKE_SYSTEM_VERSION})
  endif()
  set(abi null)
  if(ANDROID_ABI)
    set(abi "\"${ANDROID_ABI}\"")
  elseif(CMAKE_ANDROID_ARCH_ABI)
    set(abi "\"${CMAKE_ANDROID_ARCH_ABI}\"")
  endif()
  set(stl null)
  if(ANDROID_STL)
    set(stl "\"${ANDROID_STL}\"")
  elseif(CMAKE_ANDROID_STL_TYPE)
    set(stl "\"${CMAKE_ANDROID_STL_TYPE}\"")
  endif()
  file(WRITE "${path}" "{
  \"version\": \"${PROJECT_VERSION}\",
  \"system\": \"Android\",
  \"abi\": ${abi},
  \"api\": ${api},
  \"ndk\": ${ndk_major},
  \"ndk_revision\": ${ndk_revision},
  \"stl\": ${stl}
}
")
endfunction()
