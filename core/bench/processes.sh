#!/bin/sh
# Whole processes, for `make bench`: the boot of the default board against
# xz decoding the same kind of bytes, and the boot's peak memory against
# the board's RAM. Prints rows of the same table as core_bench.
#   core/bench/processes.sh BUILD-DIR
set -eu
build=${1:-build}
runs=20
emu="$build/emu/dxe-emu"
boot="$emu boot --board $build/boards/default.board --fv $build/fv/Boot.fv"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }
# The median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The boot: wall time of the whole process; the virtual time from its last line.
: >"$work/boot.ms"
for i in $(seq $runs); do
  start=$(now_ns)
  $boot >"$work/boot.out" 2>&1 || true
  echo $(( ($(now_ns) - start) / 1000 )) >>"$work/boot.ms"
done
boot_us=$(median <"$work/boot.ms")
virtual=$(sed -n 's/.*(virtual time \([0-9.]*\) s.*/\1/p' "$work/boot.out" | tail -n 1)

# The peer: the images the boot volume carries LZMA-compressed (its
# manifests name them: compress=lzma, and the boot-target volume's),
# compressed as .lzma and decoded by one xz process.
images=$( (grep 'compress=lzma' "$build/fv/Boot.manifest"; grep '^image' "$build/fv/BootTarget.manifest") |
  sed -n 's/^image [^ ]* \([^ ]*\).*/\1/p')
n=0
for image in $images; do
  n=$((n + 1))
  xz --format=lzma -c "$image" >"$work/$n.lzma"
done
: >"$work/xz.ms"
for i in $(seq $runs); do
  start=$(now_ns)
  xz -dc --format=lzma "$work"/*.lzma >/dev/null
  echo $(( ($(now_ns) - start) / 1000 )) >>"$work/xz.ms"
done
xz_us=$(median <"$work/xz.ms")

awk -v ours="$boot_us" -v peer="$xz_us" -v virtual="$virtual" 'BEGIN {
  goal = 50000 + 1.5 * peer
  printf "%-54s %9.2f ms %9.2f ms %8.2f  <= 50 ms + 1.5 x xz = %.2f ms%s\n",
         "whole boot, median of 20 (vs xz -d of its LZMA images)", ours / 1000, peer / 1000,
         ours / peer, goal / 1000, ours <= goal ? "" : "  NOT MET"
  printf "%-54s %12s\n", "  virtual time the boot reports", virtual " s"
}'

# Peak memory of a boot (GNU time), against the RAM the core manages: the
# highest and the lowest of the runs, one process per boot.
if /usr/bin/time -f %M true >/dev/null 2>&1; then
  : >"$work/rss"
  for i in $(seq $runs); do
    /usr/bin/time -f %M -o "$work/one.rss" $boot >/dev/null 2>&1 || true
    tail -n 1 "$work/one.rss" >>"$work/rss" # after a line on the exit status
  done
  ram_kib=$(sed -n 's/.*the core manages \([0-9]*\) KiB.*/\1/p' "$work/boot.out" | head -n 1)
  sort -n "$work/rss" | awk -v runs=$runs -v ram="${ram_kib:-0}" 'NR == 1 { low = $1 } { high = $1 } END {
    printf "%-54s %9.1f MiB %9.1f MiB %8.3f  report; lowest of the runs %.1f MiB\n",
           "peak RSS of a boot, highest of " runs " (vs its RAM)", high / 1024, ram / 1024,
           ram ? high / ram : 0, low / 1024
  }'
fi
