# Compares the shared object's exported symbols, as mangled, with the list of
# the binary interface for its C++ runtime, and checks that it needs no
# library beyond libc and the C++ runtime. Mangled names are compared as they
# are: a library built for another string ABI (libstdc++'s old one, say)
# exports other names, which a consumer would fail to link against.
#   cmake -DLIBRARY=<.so> -DNM=<nm> -DOBJDUMP=<objdump> -DEXPECTED_DIR=<dir> -P check_exports.cmake
# EXPECTED_DIR holds libstdc++.txt and libc++.txt: "<mangled> <demangled>"
# per line, # for comments.
execute_process(COMMAND "${OBJDUMP}" -p "${LIBRARY}" OUTPUT_VARIABLE headers)
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
set(runtime libstdc++)
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "NEEDED +" "" library "${entry}")
  if(NOT library MATCHES "^(libc|libm|libdl|libstdc\\+\\+|libc\\+\\+(_shared)?|libgcc_s|ld-linux.*)\\.so")
    message(FATAL_ERROR "${LIBRARY} needs ${library}, beyond libc and the C++ runtime")
  endif()
  if(library MATCHES "^libc\\+\\+")
    set(runtime libc++)
  endif()
endforeach()

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE nm_output RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_output}")
set(exported "")
foreach(line IN LISTS nm_lines)
  # "<address> <type> <name>"; the linker's own markers are no interface.
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "^(_edata|_end|__bss_start)$")
      list(APPEND exported "${name}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES exported)
list(SORT exported)

file(STRINGS "${EXPECTED_DIR}/${runtime}.txt" lines REGEX "^[^#]")
set(expected "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " .*" "" name "${line}")
  list(APPEND expected "${name}")
endforeach()
list(SORT expected)

if(NOT exported STREQUAL expected)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${exported})
  string(REPLACE ";" "\n  " extra "${extra}")
  string(REPLACE ";" "\n  " missing "${missing}")
  message(FATAL_ERROR "exported symbols differ from the interface (${runtime})\nexported but not listed:\n  ${extra}\nlisted but not exported:\n  ${missing}")
endif()
list(LENGTH exported count)
message(STATUS "${count} exported symbols match the interface (${runtime}); needs: ${needed}")
