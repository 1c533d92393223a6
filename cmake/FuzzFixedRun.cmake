# A fuzz target's fixed-seed run among the tests (cmake -P):
#   -DFUZZER=program -DSEEDS=dir -DSCRATCH=dir -DRUNS=n
#   [-DARGS=flag|flag...] [-DARTIFACTS=prefix] [-DTIMES=n]
# The run starts from the seeds alone every time: what it finds goes to
# SCRATCH, which is emptied first, so one run is like the next and the
# seeds never grow. It runs all RUNS inputs however slow the machine: no
# total time and no per-input time-out (-timeout=0, after ARGS), so that a
# busy machine neither skips inputs nor makes a finding of a slow one; the
# test's timeout ends a run that hangs. And it takes one path every time:
# libFuzzer does not read its corpus folder again each second, and the
# program's addresses are not placed at random (setarch -R), since what the
# targets compare and cover sees addresses (of the input, of the heap). A
# host that refuses fixed addresses runs with random ones and says so.
# With TIMES the run is made that many times, and each must take the path
# of the first: what libFuzzer says of its corpus at each input it keeps,
# but for the rates (and for its pulse lines, which come with time).
if(NOT TIMES)
  set(TIMES 1)
endif()
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND setarch -R true RESULT_VARIABLE random OUTPUT_QUIET ERROR_QUIET)
if(random EQUAL 0)
  set(fixed setarch -R)
else()
  set(fixed)
  message("${FUZZER}: this host refuses fixed addresses (setarch -R), so the run may take "
          "another path than the last")
  if(TIMES GREATER 1)
    message("skipped: the comparison of ${TIMES} runs, which needs fixed addresses")
    return()
  endif()
endif()
foreach(time RANGE 1 ${TIMES})
  file(REMOVE_RECURSE ${SCRATCH})
  file(MAKE_DIRECTORY ${SCRATCH})
  execute_process(
    COMMAND ${fixed} ${FUZZER} -seed=1 -runs=${RUNS} -reload=0 -artifact_prefix=${ARTIFACTS}
            ${args} -timeout=0 ${SCRATCH} ${SEEDS}
    RESULT_VARIABLE status
    ERROR_VARIABLE log ECHO_ERROR_VARIABLE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${FUZZER} ended with ${status}")
  endif()
  # A run that looked at only part of its inputs would pass on a busy
  # machine where an idle one finds a fault.
  string(REGEX MATCH "Done ([0-9]+) runs" done "${log}")
  if(NOT CMAKE_MATCH_1 STREQUAL RUNS)
    message(FATAL_ERROR "${FUZZER} ran ${CMAKE_MATCH_1} of its ${RUNS} inputs")
  endif()
  string(REGEX MATCHALL "\n#[0-9]+\t(INITED|NEW|REDUCE|DONE)[^\n]*" path "${log}")
  string(REGEX REPLACE " exec/s: [0-9]+ rss: [0-9]+Mb" "" path "${path}")
  if(time EQUAL 1)
    set(first "${path}")
  elseif(NOT path STREQUAL first)
    message(FATAL_ERROR "${FUZZER}: run ${time} from seed 1 took another path than run 1")
  endif()
endforeach()
