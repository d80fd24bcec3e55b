#!/bin/sh
# Example event plugin: reports how full the root file system is, as one event per run. A real
# event plugin prints nothing while there is nothing to report.
used=$(df -P / | awk 'NR == 2 { print $5 }')
printf '[{"event_name":"demo_root_usage","event_source":"demo plugin","time":%s,' "$(date +%s%3N)"
printf '"detail":{"content":"root file system %s used","resource_id":"%s","resource_name":"/",' "$used" "$VYN_EVN_INSTANCE_ID"
printf '"event_state":"normal","event_level":"info","event_user":"%s","event_type":"demo"}}]\n' "$(id -un)"
