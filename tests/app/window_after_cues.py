#!/usr/bin/env python3
"""The bridge's window after a few cues, for tray-shot --host none to photograph.

    window_after_cues.py BRIDGE LOG

Run by tray-shot as its COMMAND (DISPLAY and a private session bus given). A tray of
its own comes first (trayer, 20 pixels high, too small for tray-shot to take it for
the window), so that the bridge starts with its icon and no window. iPads then send
cues, accepted and rejected: MIDI is played, OSC is refused because the test's
preferences switch forwarding off, and resent identifiers are answered from the
ledger. The tray then goes away, and a second start of the program asks the first to
show its window: tray-shot photographs it with the cues in its list. The bridge's
log, with its VARNELLO_PRINT_MENU lines, goes to LOG; the cues sent and their
answers to standard output, one JSON object per line. tray-shot ends the run by
stopping this process group; every step before has a time limit.
"""

import json
import re
import socket
import struct
import subprocess
import sys
import time
import uuid

STEP_LIMIT = 20.0


def wait_until(condition, what):
    deadline = time.monotonic() + STEP_LIMIT
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    sys.exit(f"window_after_cues: {what} did not happen within {STEP_LIMIT:.0f} s")


class IPad:
    """One iPad on TCP: the hello exchange, then one command at a time."""

    def __init__(self, port, name):
        self.name = name
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=STEP_LIMIT)
        self.receive()
        self.send({"type": "hello", "body": {"role": "tessaro", "protocolVersion": 1,
                                              "peerID": name, "displayName": name,
                                              "capabilities": ["osc", "midi"]}})

    def send(self, message):
        body = json.dumps(message).encode()
        self.socket.sendall(struct.pack(">I", len(body)) + body)

    def read(self, count):
        data = b""
        while len(data) < count:
            chunk = self.socket.recv(count - len(data))
            if not chunk:
                sys.exit("window_after_cues: the bridge closed an iPad's connection")
            data += chunk
        return data

    def receive(self):
        (length,) = struct.unpack(">I", self.read(4))
        return json.loads(self.read(length))

    def cue(self, payload, command_id=None):
        command_id = command_id or str(uuid.uuid4()).upper()
        self.send({"type": "command", "body": {"id": command_id, "payload": payload}})
        answer = self.receive()["body"]
        print(json.dumps({"iPad": self.name, "id": command_id, "payload": payload,
                          "status": answer["status"], "detail": answer.get("detail")}),
              flush=True)
        return command_id

    def close(self):
        self.socket.close()


def main():
    bridge_binary, log_path = sys.argv[1], sys.argv[2]
    tray = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--height", "20",
                             "--widthtype", "pixel", "--width", "40", "--SetDockType", "false"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: subprocess.run(["xdotool", "search", "--classname", "trayer"],
                                      capture_output=True, timeout=STEP_LIMIT).returncode == 0,
               "the tray's start")
    with open(log_path, "w") as log:
        bridge = subprocess.Popen([bridge_binary, "--midi=jack"], stdout=log, stderr=log)

    def ready_port():
        found = re.search(r"Beschikbaar via wifi \(TCP (\d+)\)", open(log_path).read())
        return int(found.group(1)) if found else None

    wait_until(lambda: ready_port() is not None, "the bridge's ready line")
    port = ready_port()
    note_on = {"type": "midi", "bytes": [0x90, 60, 100]}
    left = IPad(port, "Stage Left")
    played = left.cue(note_on)
    refused = left.cue({"type": "osc", "address": "/cue/12/go"})
    keys = IPad(port, "Keys")
    keys.cue({"type": "midi", "bytes": [0x80, 60, 0]})
    keys.cue(note_on, played)
    keys.cue({"type": "osc", "address": "/cue/12/go"}, refused)
    left.cue({"type": "midi", "bytes": [0xB0, 7, 90, 0xC0, 5]})
    left.close()
    keys.close()

    # The menu and the list are drawn a tenth of a second after the last cue.
    time.sleep(0.5)
    tray.terminate()
    tray.wait(timeout=STEP_LIMIT)
    subprocess.run([bridge_binary, "--midi=jack"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=STEP_LIMIT)
    bridge.wait()


if __name__ == "__main__":
    main()
