# Reads the shared object's program headers and fails unless every loadable
# segment is aligned to at least MINIMUM bytes, as a 64-bit Android library
# must be to load where pages are 16 KiB (and for Google Play to take it):
# the alignment each LOAD header asks for, and its file offset and address
# agreeing modulo MINIMUM, so that the loader can map it at that page size.
#   cmake -DLIBRARY=<.so> -DREADELF=<readelf> -DMINIMUM=16384 -P check_page_alignment.cmake
execute_process(COMMAND "${READELF}" -W -l "${LIBRARY}"
  OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()

string(REGEX MATCHALL "\n *LOAD +[^\n]*" loads "${headers}")
if(NOT loads)
  message(FATAL_ERROR "${LIBRARY}: no LOAD segment in\n${headers}")
endif()
set(problems "")
foreach(load IN LISTS loads)
  string(STRIP "${load}" load)
  # LOAD offset vaddr paddr filesz memsz flags... align
  string(REGEX MATCH "^LOAD +(0x[0-9a-f]+) +(0x[0-9a-f]+) .* (0x[0-9a-f]+)$" fields "${load}")
  if(NOT fields)
    message(FATAL_ERROR "${LIBRARY}: cannot read the header \"${load}\"")
  endif()
  math(EXPR offset "${CMAKE_MATCH_1} % ${MINIMUM}")
  math(EXPR address "${CMAKE_MATCH_2} % ${MINIMUM}")
  math(EXPR alignment "${CMAKE_MATCH_3}")
  if(alignment LESS MINIMUM OR NOT offset EQUAL address)
    list(APPEND problems "${load}")
  endif()
endforeach()
if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "${LIBRARY}: segments not aligned to ${MINIMUM} bytes:\n  ${problems}")
endif()
list(LENGTH loads count)
message(STATUS "${LIBRARY}: ${count} loadable segments, each aligned to at least ${MINIMUM} bytes")
