#!/bin/sh
# Example default plugin: prints one sample with two metrics, the one-minute load average and
# the number of processes, stamped with the current time in milliseconds.
load1=$(cut -d ' ' -f 1 /proc/loadavg)
set -- /proc/[0-9]*
processes=$#
printf '{"collect_time":%s,"data":[{"metric_name":"demo_load_average1","metric_value":%s},' "$(date +%s%3N)" "$load1"
printf '{"metric_name":"demo_process_count","metric_value":%s}]}\n' "$processes"
