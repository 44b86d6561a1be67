#!/usr/bin/env bash
# Builds the bridge and its OSC backup report, then runs the report with a JACK
# dummy server, D-Bus and a loopback avahi-daemon (run as root). No other bridge
# may run. Arguments go to the report: --bridge PATH (another build to measure),
# --quick (a short smoke run).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build build/default -j2 --target varnello-bridge osc_backup_report
exec scripts/with-test-services.sh build/default/bench/bridge/osc_backup_report "$@"
