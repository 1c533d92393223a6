#!/bin/sh
# Whole processes, for `make bench`: the boot of the default board against
# xz decoding the same kind of bytes; the pages and pool the core held at
# the BDS hand-off and the boot's peak memory, against the board's RAM,
# over 100 boots. Prints rows of the same table as core_bench.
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

# The page and pool use of the core when it handed over to the BDS (the boot's
# report says), against the RAM it manages.
awk '/the core manages/ { ram = $5 }
     /at the hand-off to the BDS/ { pages = $11; pool = $16 }
     END { if (ram && pages)
       printf "%-54s %9.1f MiB %9.1f MiB %8.3f  report; %.1f MiB of it in pool blocks\n",
              "pages the core held at the BDS hand-off (vs its RAM)", pages / 1024, ram / 1024,
              pages / ram, pool / 1024 }' "$work/boot.out"

# Peak memory of a boot (GNU time), against the RAM the core manages, in a
# loop of 100 boots, one process each: nothing a boot leaves behind (a
# file, a cache) may make the next one bigger. The median of the last ten
# is held to the median of the first ten.
loops=100
if /usr/bin/time -f %M true >/dev/null 2>&1; then
  : >"$work/rss"
  for i in $(seq $loops); do
    /usr/bin/time -f %M -o "$work/one.rss" $boot >/dev/null 2>&1 || true
    tail -n 1 "$work/one.rss" >>"$work/rss" # after a line on the exit status
  done
  ram_kib=$(sed -n 's/.*the core manages \([0-9]*\) KiB.*/\1/p' "$work/boot.out" | head -n 1)
  first=$(head -n 10 "$work/rss" | median)
  last=$(tail -n 10 "$work/rss" | median)
  high=$(sort -n "$work/rss" | tail -n 1)
  awk -v ram="${ram_kib:-0}" -v high="$high" -v first="$first" -v last="$last" -v loops=$loops 'BEGIN {
    printf "%-54s %9.1f MiB %9.1f MiB %8.3f  report\n",
           "peak RSS of a boot, highest of " loops " (vs its RAM)", high / 1024, ram / 1024,
           ram ? high / ram : 0
    printf "%-54s %9.1f MiB %9.1f MiB %8.3f  <= 1.02%s\n",
           "peak RSS, last 10 of " loops " boots (vs the first 10)", last / 1024, first / 1024,
           last / first, last <= 1.02 * first ? "" : "  NOT MET"
  }'
fi
