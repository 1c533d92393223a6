# A fuzz target's fixed-seed run among the tests (cmake -P):
#   -DFUZZER=program -DSEEDS=dir -DSCRATCH=dir -DRUNS=n -DSECONDS=s
#   [-DARGS=flag|flag...] [-DARTIFACTS=prefix]
# The run starts from the seeds alone every time: what it finds goes to
# SCRATCH, which is emptied first, so one run is like the next and the
# seeds never grow. It ends after RUNS inputs, or after SECONDS on a slow
# machine, whichever comes first.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
string(REPLACE "|" ";" args "${ARGS}")
execute_process(
  COMMAND ${FUZZER} -seed=1 -runs=${RUNS} -max_total_time=${SECONDS} -artifact_prefix=${ARTIFACTS}
          ${args} ${SCRATCH} ${SEEDS}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} ended with ${status}")
endif()
