#!/usr/bin/env python3
"""The power-loss checks' own reading of the ledger files: the worked examples of
the formats, and which files must load and how each command must then be answered."""

import hashlib
import json
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ledger_files  # noqa: E402

NIL = "00000000-0000-0000-0000-000000000000"
LEDGER = "6F9619FF-8B86-D011-B42D-00C04FC964FF"
EXECUTED, FAILED, RESERVED, PUSHED_OUT, UNKNOWN = (
    f"{n:08X}-1111-4111-8111-111111111111" for n in range(1, 6))


def tombstone_bytes(ledger_id, ids, bit_count=1024, hash_count=7, maximum=100, count=None,
                    extra=b""):
    filter_ = ledger_files.Tombstones(ledger_id, bit_count, hash_count, maximum, 0,
                                      bytearray(bit_count // 8))
    for command_id in ids:
        for position in filter_.positions(command_id):
            filter_.bits[position // 8] |= 1 << (position % 8)
    count = len(ids) if count is None else count
    body = (b"TSCLTB01" + struct.pack(">I", 1) + ledger_id.encode()
            + struct.pack(">QIQQQ", bit_count, hash_count, maximum, count, bit_count // 8)
            + bytes(filter_.bits) + extra)
    return body + hashlib.sha256(body).digest()


def ledger_text(ledger_id, entries, minimum, checksum=None):
    stored = {"schemaVersion": 3, "ledgerID": ledger_id, "tombstoneFormatVersion": 1,
              "entries": [{"id": i, "state": s} for i, s in entries],
              "minimumTombstoneInsertionCount": minimum,
              "checksum": checksum or ledger_files.checksum(entries, ledger_id, minimum)}
    return json.dumps(stored, indent=2).encode()


ENTRIES = [(EXECUTED, "executed"), (FAILED, "failed"), (RESERVED, "accepted")]


class ReadingTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def read(self, ledger=None, tombstones=None):
        for name, data in ((ledger_files.LEDGER_NAME, ledger),
                           (ledger_files.TOMBSTONE_NAME, tombstones)):
            path = os.path.join(self.folder.name, name)
            if data is None:
                if os.path.exists(path):
                    os.remove(path)
            else:
                with open(path, "wb") as file:
                    file.write(data)
        return ledger_files.read_folder(self.folder.name)

    def test_the_worked_examples_of_both_formats(self):
        self.assertEqual(ledger_files.checksum([], NIL, 0),
                         "bc355dcc24f8aba8392b0259f904e547d9001b3cb3bc8beded33b60df7b70f84")
        standard = ledger_files.Tombstones(NIL, 8388608, 7, 250000, 0, bytes(1 << 20))
        self.assertEqual(standard.positions(NIL), [8281236, 1110455, 2328282, 3546109,
                                                   4763936, 5981763, 7199590])
        self.assertEqual(standard.positions(NIL.lower()), standard.positions(NIL))
        self.assertEqual(len(tombstone_bytes(NIL, [], 8388608, 7, 250000)), 1048692)

    def test_answers_follow_the_files(self):
        ids = [command_id for command_id, _ in ENTRIES] + [PUSHED_OUT]
        reading = self.read(ledger_text(LEDGER, ENTRIES, 4), tombstone_bytes(LEDGER, ids))
        self.assertTrue(reading.loads, reading.damage)
        cases = [
            (EXECUTED, ("duplicate", ledger_files.DUPLICATE)),
            (EXECUTED.lower(), ("duplicate", ledger_files.DUPLICATE)),
            (FAILED, ("rejected", ledger_files.FAILED_BEFORE)),
            (RESERVED, ("rejected", ledger_files.UNCERTAIN)),
            (PUSHED_OUT, ("rejected", ledger_files.UNCERTAIN)),
            (UNKNOWN, ("accepted", None)),
        ]
        for command_id, expected in cases:
            with self.subTest(command_id):
                self.assertEqual(reading.answer(command_id), expected)
        fresh = self.read()
        self.assertTrue(fresh.loads)
        self.assertEqual(fresh.answer(EXECUTED), ("accepted", None))
        full = self.read(ledger_text(LEDGER, [], 1), tombstone_bytes(LEDGER, [PUSHED_OUT],
                                                                      maximum=1))
        self.assertEqual(full.answer(UNKNOWN), ("rejected", ledger_files.SATURATED))

    def test_files_that_must_not_load(self):
        ids = [command_id for command_id, _ in ENTRIES]
        good_ledger = ledger_text(LEDGER, ENTRIES, 3)
        good_tombstones = tombstone_bytes(LEDGER, ids)
        damaged_digest = bytearray(good_tombstones)
        damaged_digest[100] ^= 1
        cases = [  # what is wrong, ledger file, tombstone file, the reason given
            ("tombstones alone", None, good_tombstones, "without a ledger file"),
            ("ledger alone", good_ledger, None, "without a tombstone file"),
            ("empty ledger", b"", good_tombstones, "not JSON"),
            ("torn ledger", good_ledger[:200], good_tombstones, "not JSON"),
            ("zeroed ledger", bytes(len(good_ledger)), good_tombstones, "not JSON"),
            ("checksum", ledger_text(LEDGER, ENTRIES, 3, "0" * 64), good_tombstones, "checksum"),
            ("upper-case checksum", ledger_text(LEDGER, ENTRIES, 3,
                                                ledger_files.checksum(ENTRIES, LEDGER, 3).upper()),
             good_tombstones, "checksum"),
            ("repeated key", good_ledger.replace(b'"schemaVersion": 3',
                                                 b'"schemaVersion": 3, "schemaVersion": 3'),
             good_tombstones, "repeated"),
            ("unknown state", ledger_text(LEDGER, [(EXECUTED, "Executed")], 0), good_tombstones,
             "ledger entry"),
            ("same command twice", ledger_text(LEDGER, [(EXECUTED, "executed")] * 2, 1),
             good_tombstones, "twice"),
            ("tombstone digest", good_ledger, bytes(damaged_digest), "digest"),
            ("tombstones cut short", good_ledger, good_tombstones[:-1], "digest"),
            ("bytes after the bits", good_ledger, tombstone_bytes(LEDGER, ids, extra=b"x"),
             "sizes"),
            ("other ledger", good_ledger, tombstone_bytes(NIL, ids), "different ledgers"),
            ("too few insertions", ledger_text(LEDGER, ENTRIES, 4), good_tombstones,
             "needs 4"),
            ("entry not in the filter", good_ledger, tombstone_bytes(LEDGER, ids[:2], count=3),
             "missing from the tombstone filter"),
        ]
        for name, ledger, tombstones, reason in cases:
            with self.subTest(name):
                reading = self.read(ledger, tombstones)
                self.assertFalse(reading.loads)
                self.assertIn(reason, reading.damage)

    def test_any_whitespace_and_key_order_load(self):
        compact = json.dumps(json.loads(ledger_text(LEDGER, ENTRIES, 3)), sort_keys=False,
                             separators=(",", ":")).encode()
        reading = self.read(compact, tombstone_bytes(LEDGER, [i for i, _ in ENTRIES]))
        self.assertTrue(reading.loads, reading.damage)


if __name__ == "__main__":
    unittest.main()
