#!/usr/bin/env bash
# `make fuzz`: runs every libFuzzer target the build registered
# (BUILD/fuzz/targets.tsv, written by add_fuzz_run_target) on its corpus,
# each for a bounded time and/or number of executions, several at once, and
# prints a table: executions, coverage at the start and at the end, corpus
# growth and findings.
#
#   campaign.sh BUILD-DIR
#
# Settings (environment):
#   FUZZ_TIME=S      seconds per target (default 60)
#   FUZZ_RUNS=N      executions per target (default: no bound but the time)
#   FUZZ_JOBS=N      targets fuzzed at once (default 2)
#   FUZZ_TARGETS=RE  only the targets whose name matches this extended regex
#   FUZZ_ARGS=...    more libFuzzer flags for every target
#
# Each target runs on its corpus in the build tree (NAME-corpus, which
# keeps what the runs find), its seeds as the build copied them (NAME-seeds,
# which the tests' fixed-seed runs use and no run writes) and its seed
# folder in the source tree (seeds added since the build was configured);
# nothing is written to the source tree. An input that makes a target fail
# (crash, sanitizer report, leak, time-out, out of memory) ends that
# target's run and is kept in BUILD/fuzz/findings/TARGET/; each run's log is
# BUILD/fuzz/logs/TARGET.log.
set -u

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD-DIR" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd) || exit 2
REGISTRY=$BUILD/fuzz/targets.tsv
if [ ! -s "$REGISTRY" ]; then
  echo "fuzz: $REGISTRY lists no targets (is libFuzzer available to the build?)" >&2
  exit 2
fi
FUZZ_TIME=${FUZZ_TIME:-60}
FUZZ_RUNS=${FUZZ_RUNS:-}
FUZZ_JOBS=${FUZZ_JOBS:-2}
FUZZ_TARGETS=${FUZZ_TARGETS:-}
FUZZ_ARGS=${FUZZ_ARGS:-}
for setting in FUZZ_TIME FUZZ_JOBS; do
  case ${!setting} in
    '' | *[!0-9]* | 0) echo "fuzz: $setting must be a positive number" >&2; exit 2 ;;
  esac
done
case $FUZZ_RUNS in
  *[!0-9]*) echo "fuzz: FUZZ_RUNS must be a number" >&2; exit 2 ;;
esac

LOGS=$BUILD/fuzz/logs
FINDINGS=$BUILD/fuzz/findings
RESULTS=$BUILD/fuzz/results
mkdir -p "$LOGS" "$FINDINGS" "$RESULTS"

# One target: NAME EXE CORPUS SEEDS SOURCE-SEEDS ARGS. Leaves a result line
# (name, executions, cov and features at start and end, corpus at start and
# end, findings, seconds, end) in RESULTS/NAME.
run_target() {
  local name=$1 exe=$2 corpus=$3 seeds=$4 source=$5 args=$6
  local log=$LOGS/$name.log found=$FINDINGS/$name/
  mkdir -p "$corpus" "$found"
  local inputs=("$corpus") dir
  for dir in "$seeds" "$source"; do
    [ "$dir" != - ] && [ -d "$dir" ] && inputs+=("$dir")
  done
  local before_files
  before_files=$(find "$found" -maxdepth 1 -type f | wc -l)
  local corpus_start
  corpus_start=$(find "$corpus" -maxdepth 1 -type f | wc -l)
  local bound=(-max_total_time="$FUZZ_TIME")
  [ -n "$FUZZ_RUNS" ] && bound+=(-runs="$FUZZ_RUNS")
  local start=$SECONDS
  # shellcheck disable=SC2086 # the flags are words on purpose
  "$exe" "${bound[@]}" -print_final_stats=1 -artifact_prefix="$found" $args $FUZZ_ARGS \
    "${inputs[@]}" >"$log" 2>&1
  local status=$? elapsed=$((SECONDS - start))
  local inited done_line execs new_findings corpus_end
  inited=$(grep -m1 -E '^#[0-9]+[[:space:]]+INITED' "$log")
  done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|NEW|REDUCE|pulse|INITED|RELOAD)' "$log" | tail -1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -z "$execs" ] && execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$done_line")
  new_findings=$(($(find "$found" -maxdepth 1 -type f | wc -l) - before_files))
  corpus_end=$(find "$corpus" -maxdepth 1 -type f | wc -l)
  local cov0 ft0 cov1 ft1
  cov0=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$inited")
  ft0=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$inited")
  cov1=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft1=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  local ended=done
  if [ $status -ne 0 ]; then
    ended="failed($status)"
    # A failure that left no input behind still counts as a finding.
    [ "$new_findings" -eq 0 ] && new_findings=1
  fi
  printf '%s %s %s %s %s %s %s %s %s %s %s\n' "$name" "${execs:-0}" "${cov0:-?}" "${cov1:-?}" \
    "${ft0:-?}" "${ft1:-?}" "$corpus_start" "$corpus_end" "$new_findings" "$elapsed" "$ended" \
    >"$RESULTS/$name"
  echo "fuzz: $name: ${execs:-0} executions in ${elapsed}s, cov ${cov0:-?} -> ${cov1:-?}," \
    "$new_findings finding(s)"
}
export -f run_target
export LOGS FINDINGS RESULTS FUZZ_TIME FUZZ_RUNS FUZZ_ARGS

selected=$(awk -F'\t' -v re="$FUZZ_TARGETS" 're == "" || $1 ~ re' "$REGISTRY")
if [ -z "$selected" ]; then
  echo "fuzz: no target matches '$FUZZ_TARGETS'" >&2
  exit 2
fi
names=$(cut -f1 <<<"$selected")
for name in $names; do rm -f "$RESULTS/$name"; done
echo "fuzz: $(wc -l <<<"$names") targets, ${FUZZ_TIME}s${FUZZ_RUNS:+ or $FUZZ_RUNS executions}" \
  "each, $FUZZ_JOBS at a time; logs in $LOGS"

# Each line of the registry becomes the six arguments of one run.
tr '\t' '\n' <<<"$selected" | xargs -d '\n' -n 6 -P "$FUZZ_JOBS" bash -c 'run_target "$@"' _

total_findings=0
printf '\n%-32s %12s %15s %17s %13s %8s %6s %s\n' target executions 'cov start->end' \
  'features' 'corpus' findings time ended
for name in $names; do
  if [ ! -s "$RESULTS/$name" ]; then
    printf '%-32s (no result)\n' "$name"
    total_findings=$((total_findings + 1))
    continue
  fi
  read -r _ execs cov0 cov1 ft0 ft1 c0 c1 found elapsed ended <"$RESULTS/$name"
  printf '%-32s %12s %15s %17s %13s %8s %5ss %s\n' "$name" "$execs" "$cov0->$cov1" \
    "$ft0->$ft1" "$c0->$c1" "$found" "$elapsed" "$ended"
  total_findings=$((total_findings + found))
done
if [ $total_findings -ne 0 ]; then
  echo "fuzz: $total_findings finding(s); inputs in $FINDINGS" >&2
  exit 1
fi
echo "fuzz: no findings"
