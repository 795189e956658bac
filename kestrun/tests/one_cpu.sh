#!/usr/bin/env bash
# Runs a command held to the first CPU that this process may run on, as the
# sequential tool runs.
set -eu
first=$(awk '/^Cpus_allowed_list/ { split($2, cpus, /[-,]/); print cpus[1] }' /proc/self/status)
exec taskset -c "$first" "$@"
