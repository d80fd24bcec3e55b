#!/usr/bin/env bash
# What a running process's resident set is made of, from /proc/<pid>/smaps: resident KiB per
# mapped file (the executable and each shared library), the heap, thread stacks and other
# anonymous memory, largest first.
#
#   bench/rss_breakdown.sh PID
#
# Anonymous mappings are told apart by their guard page: a thread stack is a read-write mapping
# directly above a "---p" page of the same thread allocation (glibc puts the guard below the
# stack); every other anonymous mapping (malloc arenas, the executable's .bss beyond the file)
# counts as "anonymous".
set -euo pipefail
pid=${1:?usage: $0 PID}
[ -r "/proc/$pid/smaps" ] || { echo "rss_breakdown: no /proc/$pid/smaps" >&2; exit 1; }
exe=$(readlink "/proc/$pid/exe" || true)

awk -v exe="$exe" '
  /^[0-9a-f]+-[0-9a-f]+ / {
    split($1, range, "-")
    perms = $2
    name = (NF >= 6) ? $6 : ""
    for (i = 7; i <= NF; i++) name = name " " $i
    if (name == exe) group = "executable (" name ")"
    else if (name == "[heap]") group = "[heap]"
    else if (name == "[stack]") group = "[stack] (main thread)"
    else if (name ~ /^\[/) group = name
    else if (name != "") { n = split(name, parts, "/"); group = parts[n]; library[group] = 1 }
    else if (perms ~ /^rw/ && previous_guard) group = "thread stacks"
    else group = "anonymous"
    previous_guard = (name == "" && perms == "---p")
    next
  }
  $1 == "Rss:" { rss[group] += $2; total += $2 }
  END {
    for (g in rss) if (rss[g] > 0) printf "%8d KiB  %s\n", rss[g], g
    for (g in library) libraries += rss[g]
    printf "%8d KiB  (all mapped files but the executable)\n", libraries
    printf "%8d KiB  total\n", total > "/dev/stderr"
  }' "/proc/$pid/smaps" 2>&1 | sort -k1,1nr
