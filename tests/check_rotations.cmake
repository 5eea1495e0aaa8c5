# Fails unless each of the 64 steps of the one-message compression function
# rotates in one instruction: exactly 64 rotations in its machine code (a
# rotation split into two shifts and an OR lengthens every step's chain).
# On ARM a rotation is an ROR of its own (AArch64) or an ADD's rotated
# operand (AArch32).
#   cmake -DLIBRARY=libmd5.so -DOBJDUMP=objdump -DPATTERN=regex -P check_rotations.cmake
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} could not read ${LIBRARY}")
endif()
string(REGEX MATCH "<_ZN10md5_detail8compressEPjPKh[jm]>:[^\n]*\n(([^\n]+\n)+)" function "${listing}")
if(NOT function)
  message(FATAL_ERROR "no md5_detail::compress in ${LIBRARY}")
endif()
string(REGEX MATCHALL "${PATTERN}" rotations "${function}")
list(LENGTH rotations count)
if(NOT count EQUAL 64)
  message(FATAL_ERROR "${count} rotations in the compression loop, not one per step (64)")
endif()
message(STATUS "64 rotations in the compression loop, one per step")
