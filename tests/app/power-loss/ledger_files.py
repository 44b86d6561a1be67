"""What the bridge must make of the ledger files on a replayed disk, read here
without the bridge: whether they load, and how each command sent again must be
answered. The power-loss checks hold every answer of the bridge to this reading,
so that a bridge that answers `duplicate` for a command its files do not show as
executed, or refuses files that load, is caught.

The ledger file is JSON with a SHA-256 checksum over a canonical compact
rendering of its values; the tombstone file is a big-endian binary record (a
Bloom filter of every identifier ever reserved) closed by the SHA-256 of the rest.
"""

import hashlib
import json
import os
import re
import struct

LEDGER_NAME = "command-ledger.json"
TOMBSTONE_NAME = "command-ledger.tombstones-v1.bin"
MAXIMUM_ENTRIES = 2048
STATES = ("accepted", "executed", "failed")
CURRENT_KEYS = {"schemaVersion", "ledgerID", "entries", "tombstoneFormatVersion",
                "minimumTombstoneInsertionCount", "checksum"}

DUPLICATE = "This command has already been performed."
FAILED_BEFORE = "This command failed previously and will not be retried."
UNCERTAIN = "This command was already received; the earlier execution is uncertain."
SATURATED = "The command ledger reached its safe capacity limit."

_MAGIC = b"TSCLTB01"
_HEADER = struct.Struct(">8sI36sQIQQQ")  # 84 bytes, then the bits, then the digest
_DIGEST = 32
_LARGEST_BIT_COUNT = 1 << 26
_UUID = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-"
                   r"[0-9A-Fa-f]{12}$")
_INT64_MAX = (1 << 63) - 1


class Damaged(Exception):
    """Files the bridge must refuse to load; the text says which check they fail."""


class Tombstones:
    def __init__(self, ledger_id, bit_count, hash_count, maximum_insertions, insertion_count,
                 bits):
        self.ledger_id = ledger_id
        self.bit_count = bit_count
        self.hash_count = hash_count
        self.maximum_insertions = maximum_insertions
        self.insertion_count = insertion_count
        self.bits = bits

    def positions(self, command_id):
        """The filter's bit positions: double hashing of one SHA-256 of the upper-case text."""
        digest = hashlib.sha256(command_id.upper().encode()).digest()
        first, second = struct.unpack(">QQ", digest[:16])
        second |= 1
        return [((first + i * second) % (1 << 64)) % self.bit_count
                for i in range(self.hash_count)]

    def contains(self, command_id):
        return all(self.bits[p // 8] & (1 << (p % 8)) for p in self.positions(command_id))


def decode_tombstones(data):
    if len(data) < _HEADER.size + _DIGEST:
        raise Damaged(f"tombstone file of {len(data)} bytes")
    body, digest = data[:-_DIGEST], data[-_DIGEST:]
    if hashlib.sha256(body).digest() != digest:
        raise Damaged("tombstone file digest does not match")
    (magic, version, identifier, bit_count, hash_count, maximum, count,
     length) = _HEADER.unpack_from(body)
    try:
        ledger_id = identifier.decode("ascii")
    except UnicodeDecodeError:
        ledger_id = ""
    if magic != _MAGIC or version != 1 or not _UUID.match(ledger_id):
        raise Damaged("tombstone file header")
    if (max(bit_count, maximum, count, length) > _INT64_MAX
            or not 1 <= bit_count <= _LARGEST_BIT_COUNT or bit_count % 8
            or length != bit_count // 8 or len(body) - _HEADER.size != length):
        raise Damaged("tombstone file sizes")
    if not 1 <= hash_count <= 16 or not 1 <= maximum <= bit_count or count > maximum:
        raise Damaged("tombstone filter parameters")
    return Tombstones(ledger_id.upper(), bit_count, hash_count, maximum, count,
                      body[_HEADER.size:])


def _no_repeated_keys(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        raise Damaged("a key repeated in the ledger file")
    return dict(pairs)


def _integer(value):
    if (isinstance(value, bool) or not isinstance(value, int)
            or not -(1 << 63) <= value <= _INT64_MAX):
        raise Damaged(f"not an integer: {value!r}")
    return value


def _uuid(value):
    if not isinstance(value, str) or not _UUID.match(value):
        raise Damaged(f"not a UUID: {value!r}")
    return value.upper()


def checksum(entries, ledger_id, minimum):
    """The checksum of the five values: SHA-256 of their compact rendering, keys sorted."""
    canonical = json.dumps({"entries": [{"id": i, "state": s} for i, s in entries],
                            "ledgerID": ledger_id, "minimumTombstoneInsertionCount": minimum,
                            "schemaVersion": 3, "tombstoneFormatVersion": 1},
                           separators=(",", ":"), sort_keys=True)
    return hashlib.sha256(canonical.encode()).hexdigest()


def decode_ledger(data):
    """(ledger identifier, [(command identifier, state)], minimum insertion count)."""

    def constant(name):
        raise Damaged(f"{name} in the ledger file")

    try:
        stored = json.loads(data.decode("utf-8"), object_pairs_hook=_no_repeated_keys,
                            parse_constant=constant)
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        raise Damaged(f"the ledger file is not JSON: {error}") from None
    if not isinstance(stored, dict) or set(stored) != CURRENT_KEYS:
        raise Damaged("the ledger file is not a current ledger")
    if _integer(stored["schemaVersion"]) != 3 or _integer(stored["tombstoneFormatVersion"]) != 1:
        raise Damaged("ledger file versions")
    ledger_id = _uuid(stored["ledgerID"])
    minimum = _integer(stored["minimumTombstoneInsertionCount"])
    if not isinstance(stored["entries"], list) or len(stored["entries"]) > MAXIMUM_ENTRIES:
        raise Damaged("ledger entries")
    entries = []
    for item in stored["entries"]:
        if (not isinstance(item, dict) or set(item) != {"id", "state"}
                or item["state"] not in STATES):
            raise Damaged(f"ledger entry {item!r}")
        entries.append((_uuid(item["id"]), item["state"]))
    if minimum < 0 or stored["checksum"] != checksum(entries, ledger_id, minimum):
        raise Damaged("ledger file checksum")
    if len({command_id for command_id, _ in entries}) != len(entries):
        raise Damaged("a command twice in the ledger file")
    return ledger_id, entries, minimum


class Reading:
    """The files of one data folder: `loads`, and why not (`damage`); the answer the
    bridge must give to a command sent again."""

    def __init__(self, states=None, tombstones=None, damage=None):
        self.states = states or {}
        self.tombstones = tombstones
        self.damage = damage

    @property
    def loads(self):
        return self.damage is None

    def answer(self, command_id):
        """(status, detail) the bridge must answer; `accepted` means it runs now, once."""
        state = self.states.get(command_id.upper())
        if state == "executed":
            return "duplicate", DUPLICATE
        if state == "failed":
            return "rejected", FAILED_BEFORE
        if state == "accepted" or (self.tombstones and self.tombstones.contains(command_id)):
            return "rejected", UNCERTAIN
        tombstones = self.tombstones
        if tombstones and tombstones.insertion_count >= tombstones.maximum_insertions:
            return "rejected", SATURATED
        return "accepted", None


def _read(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:
        return None


def read_folder(folder):
    """The Reading of the ledger's folder (data home/TessaroBridge) as the bridge finds it."""
    ledger = _read(os.path.join(folder, LEDGER_NAME))
    tombstone = _read(os.path.join(folder, TOMBSTONE_NAME))
    if ledger is None:
        if tombstone is not None:
            return Reading(damage="a tombstone file without a ledger file")
        return Reading()
    try:
        ledger_id, entries, minimum = decode_ledger(ledger)
        if tombstone is None:
            raise Damaged("a ledger file without a tombstone file")
        tombstones = decode_tombstones(tombstone)
        if tombstones.ledger_id != ledger_id:
            raise Damaged("the two files name different ledgers")
        if tombstones.insertion_count < minimum:
            raise Damaged(f"the tombstone file counts {tombstones.insertion_count} insertions, "
                          f"the ledger file needs {minimum}")
        missing = [command_id for command_id, _ in entries if not tombstones.contains(command_id)]
        if missing:
            raise Damaged(f"{len(missing)} ledger entries missing from the tombstone filter")
    except Damaged as damage:
        return Reading(damage=str(damage))
    return Reading(dict(entries), tombstones)
