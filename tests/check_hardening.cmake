# Reads the shared object's ELF headers and fails unless it is hardened as a
# library loaded into other processes should be: relocations bound at load
# time (BIND_NOW or FLAGS_1 NOW) and then read-only (GNU_RELRO), a stack that
# is not executable, no text relocations, and no RPATH or RUNPATH.
#   cmake -DLIBRARY=<.so> -DREADELF=<readelf> -P check_hardening.cmake
execute_process(COMMAND "${READELF}" -W -d -l "${LIBRARY}"
  OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()

set(problems "")
if(NOT headers MATCHES "\\(BIND_NOW\\)" AND NOT headers MATCHES "\\(FLAGS_1\\)[^\n]*NOW")
  list(APPEND problems "no BIND_NOW: relocations are bound lazily")
endif()
if(NOT headers MATCHES "GNU_RELRO")
  list(APPEND problems "no GNU_RELRO segment")
endif()
if(NOT headers MATCHES "GNU_STACK[^\n]* RW  ")
  list(APPEND problems "GNU_STACK is missing or executable")
endif()
if(headers MATCHES "\\(TEXTREL\\)" OR headers MATCHES "\\(FLAGS\\)[^\n]*TEXTREL")
  list(APPEND problems "text relocations")
endif()
if(headers MATCHES "\\((RPATH|RUNPATH)\\)")
  list(APPEND problems "an RPATH or RUNPATH")
endif()

if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "${LIBRARY} is not hardened:\n  ${problems}")
endif()
message(STATUS "${LIBRARY}: full RELRO, BIND_NOW, non-executable stack, no TEXTREL, no RPATH")
