#!/usr/bin/env bash
# Builds the bridge and the MIDI destination report, then runs the report on each
# MIDI system: the ALSA sequencer inside the alsa-vm tool, jackd on the dummy
# driver, and PipeWire with WirePlumber of its own under pw-jack. Run as root, with
# no other bridge running (it binds the Agent API port). Argument: the number of
# restarts of the destination per system (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
restarts="${1:-20}"
cmake --preset default >/dev/null
cmake --build build/default -j2 --target varnello-bridge midi_destination_report
report=build/default/bench/midi/midi_destination_report
alsa_vm="$(pwd)/../shared/tools/alsa-vm/alsa-vm"
status=0
echo "== ALSA sequencer (alsa-vm)"
bash "$alsa_vm" --timeout 900 -- "$report" --system alsa --restarts "$restarts" || status=1
echo "== jackd, dummy driver, 48 kHz, 256 frames"
timeout 900 scripts/with-test-services.sh "$report" --system jack --restarts "$restarts" || status=1
echo "== PipeWire and WirePlumber (pw-jack)"
timeout 900 pw-jack "$report" --system pipewire --restarts "$restarts" || status=1
exit "$status"
