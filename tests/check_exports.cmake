# Compares the shared object's exported symbols, demangled, with the list of
# the binary interface, and checks that it needs no library beyond libc and
# the C++ runtime.
#   cmake -DLIBRARY=<.so> -DNM=<nm> -DOBJDUMP=<objdump> -DEXPECTED=<list> -P check_exports.cmake
execute_process(COMMAND "${NM}" -D --defined-only -C "${LIBRARY}"
  OUTPUT_VARIABLE nm_output RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" nm_lines "${nm_output}")
set(exported "")
foreach(line IN LISTS nm_lines)
  # "<address> <type> <name>"; the name itself holds spaces.
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    set(name "${CMAKE_MATCH_1}")
    # Spell the standard library's types as the header does, whichever C++
    # runtime mangled them.
    string(REGEX REPLACE "std::(__cxx11::|__ndk1::)?basic_string<char, std::(__ndk1::)?char_traits<char>, std::(__ndk1::)?allocator<char> >" "std::string" name "${name}")
    string(REGEX REPLACE "std::(__ndk1::)?basic_ostream<char, std::(__ndk1::)?char_traits<char> >" "std::ostream" name "${name}")
    string(REPLACE "[abi:cxx11]" "" name "${name}")
    list(APPEND exported "${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES exported)
list(SORT exported)

file(STRINGS "${EXPECTED}" expected)
list(SORT expected)

if(NOT exported STREQUAL expected)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${exported})
  string(REPLACE ";" "\n  " extra "${extra}")
  string(REPLACE ";" "\n  " missing "${missing}")
  message(FATAL_ERROR "exported symbols differ from the interface\nexported but not listed:\n  ${extra}\nlisted but not exported:\n  ${missing}")
endif()

execute_process(COMMAND "${OBJDUMP}" -p "${LIBRARY}" OUTPUT_VARIABLE headers)
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "NEEDED +" "" library "${entry}")
  if(NOT library MATCHES "^(libc|libm|libdl|libstdc\\+\\+|libc\\+\\+(_shared)?|libgcc_s|ld-linux.*)\\.so")
    message(FATAL_ERROR "${LIBRARY} needs ${library}, beyond libc and the C++ runtime")
  endif()
endforeach()
list(LENGTH exported count)
message(STATUS "${count} exported symbols match the interface; needs: ${needed}")
