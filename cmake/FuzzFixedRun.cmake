# A fuzz target's fixed-seed run among the tests (cmake -P):
#   -DFUZZER=program -DSEEDS=dir -DSCRATCH=dir -DRUNS=n
#   [-DARGS=flag|flag...] [-DARTIFACTS=prefix]
# The run starts from the seeds alone every time: what it finds goes to
# SCRATCH, which is emptied first, so one run is like the next and the
# seeds never grow. It runs all RUNS inputs however slow the machine: no
# total time and no per-input time-out (-timeout=0, after ARGS), so that a
# busy machine neither skips inputs nor makes a finding of a slow one; the
# test's timeout ends a run that hangs.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
string(REPLACE "|" ";" args "${ARGS}")
execute_process(
  COMMAND ${FUZZER} -seed=1 -runs=${RUNS} -artifact_prefix=${ARTIFACTS} ${args} -timeout=0
          ${SCRATCH} ${SEEDS}
  RESULT_VARIABLE status
  ERROR_VARIABLE log ECHO_ERROR_VARIABLE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} ended with ${status}")
endif()
# A run that looked at only part of its inputs would pass on a busy machine
# where an idle one finds a fault.
string(REGEX MATCH "Done ([0-9]+) runs" done "${log}")
if(NOT CMAKE_MATCH_1 STREQUAL RUNS)
  message(FATAL_ERROR "${FUZZER} ran ${CMAKE_MATCH_1} of its ${RUNS} inputs")
endif()
