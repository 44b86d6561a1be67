/*
 * Turns the command ledger file to and from bytes. canonicalText renders the compact text whose
 * SHA-256, in hex, is the checksum, and encodeStoredLedger writes the indented file form, with the
 * checksum as an extra key. decodeLedgerFile parses with StrictParse and then picks a decoder by
 * version key: schemaVersion 3 for the current form, formatVersion 1 or 2 for the legacy ones.
 * Every malformed input ends in unsupportedOrDamagedFormat through damaged(), and parser
 * exceptions are converted to it as well. keepNewestDistinct trims an entry list to its newest
 * distinct identifiers.
 */
#include "ledger/LedgerFile.h"

#include "ledger/CommandLedgerError.h"
#include "support/HexString.h"
#include "support/Sha256.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

namespace varnello {

namespace {

using nlohmann::json;

// The shape is fixed and its strings (identifier texts, state names) never need
// escaping, so both encodings are written straight into one buffer: a save pays for
// no document tree. Tests hold the output to nlohmann's own rendering.
constexpr std::size_t compactEntrySize = 70;
// Both sizes only guess each entry's share for reserve, which prevents regrowth; a longer entry
// still encodes correctly.
constexpr std::size_t indentedEntrySize = 90;

void appendNumber(std::string& out, std::int64_t value) {
    out += std::to_string(value);
}

void appendText(std::string& out, const Uuid& identifier) {
    const std::array<char, 36> text = identifier.characters();
    out.append(text.data(), text.size());
}

// Leaves the checksum key out, since the checksum is computed over this text, and writes the keys
// alphabetically; empty entries give {"entries":[],"ledgerID":"…",…}.
std::string canonicalText(const StoredLedgerPayload& payload) {
    std::string out;
    // The 200 covers the fixed keys, the 36-character ledgerID and the three numbers.
    out.reserve(200 + payload.entries.size() * compactEntrySize);
    out += R"({"entries":[)";
    bool first = true;
    for (const CommandLedgerEntry& entry : payload.entries) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += R"({"id":")";
        appendText(out, entry.id);
        out += R"(","state":")";
        out += rawValue(entry.state);
        out += R"("})";
    }
    out += R"(],"ledgerID":")";
    appendText(out, payload.ledgerID);
    out += R"(","minimumTombstoneInsertionCount":)";
    appendNumber(out, payload.minimumTombstoneInsertionCount);
    out += R"(,"schemaVersion":)";
    appendNumber(out, payload.schemaVersion);
    out += R"(,"tombstoneFormatVersion":)";
    appendNumber(out, payload.tombstoneFormatVersion);
    out += '}';
    return out;
}

// Marked noreturn so that integer, decodeObject and decodeLedgerFile can end on it without a
// return statement.
[[noreturn]] void damaged() {
    throw CommandLedgerError::unsupportedOrDamagedFormat();
}

// Refuses repeated keys, which a plain parse would silently collapse, and nesting far
// deeper than any ledger file has.
class StrictParse {
public:
    // Always returns true, so every parsed value is kept; a rejection throws instead, and
    // decodeLedgerFile rethrows that CommandLedgerError unchanged.
    bool operator()(int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            if (depth > maximumDepth) {
                damaged();
            }
            // Each open object gets its own key set, so the same key may appear in sibling or
            // nested objects but not twice in one.
            keys_.emplace_back();
            break;
        case json::parse_event_t::array_start:
            if (depth > maximumDepth) {
                damaged();
            }
            break;
        case json::parse_event_t::key:
            // insert reports false when this object already has the key, e.g. a second "entries".
            if (!keys_.back().insert(parsed.get<std::string>()).second) {
                damaged();
            }
            break;
        case json::parse_event_t::object_end:
            // Drops the set pushed at the matching object_start, so keys_.back() is always the
            // innermost open object.
            keys_.pop_back();
            break;
        default:
            break;
        }
        return true;
    }

private:
    static constexpr int maximumDepth = 16;
    std::vector<std::set<std::string>> keys_;
};

// Matching the size and then finding each listed key proves the object has exactly these keys,
// given that the listed keys are distinct; {"id","state","x"} fails on size alone.
bool hasExactly(const json& object, std::initializer_list<std::string_view> keys) {
    if (object.size() != keys.size()) {
        return false;
    }
    return std::all_of(keys.begin(), keys.end(),
                       [&](std::string_view key) { return object.contains(key); });
}

// Accepts signed or unsigned JSON integers only; 3.0, "3" and true are damaged, as is an unsigned
// value above INT64_MAX such as 9223372036854775808.
std::int64_t integer(const json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX)) {
            damaged();
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    damaged();
}

// An absent key gives nullopt, but a present non-integer is damaged, so "schemaVersion": "3" is
// refused rather than treated as missing.
std::optional<std::int64_t> optionalInteger(const json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return std::nullopt;
    }
    return integer(*found);
}

const std::string& text(const json& value) {
    if (!value.is_string()) {
        damaged();
    }
    // Returns a reference into value, valid only while that json lives.
    return value.get_ref<const std::string&>();
}

Uuid uuid(const json& value) {
    const std::optional<Uuid> parsed = Uuid::parse(text(value));
    if (!parsed) {
        damaged();
    }
    return *parsed;
}

// Each item must be an object with exactly "id" and "state", and the state must be a known name;
// repeated identifiers are not refused here.
std::vector<CommandLedgerEntry> entries(const json& value) {
    if (!value.is_array()) {
        damaged();
    }
    std::vector<CommandLedgerEntry> result;
    result.reserve(value.size());
    for (const json& item : value) {
        if (!item.is_object() || !hasExactly(item, {"id", "state"})) {
            damaged();
        }
        const std::optional<CommandLedgerState> state =
            commandLedgerStateFromRawValue(text(item.at("state")));
        if (!state) {
            damaged();
        }
        result.push_back(CommandLedgerEntry{uuid(item.at("id")), *state});
    }
    return result;
}

// decodeObject has already checked that schemaVersion is 3. Here the key set is checked first,
// then the field types, the bounds, the checksum and lastly duplicate identifiers.
StoredLedger decodeCurrent(const json& object, std::int64_t maximumEntries) {
    if (!hasExactly(object, {"schemaVersion", "ledgerID", "entries", "tombstoneFormatVersion",
                             "minimumTombstoneInsertionCount", "checksum"})) {
        damaged();
    }
    StoredLedger stored;
    stored.payload.schemaVersion = integer(object.at("schemaVersion"));
    stored.payload.ledgerID = uuid(object.at("ledgerID"));
    stored.payload.entries = entries(object.at("entries"));
    stored.payload.tombstoneFormatVersion = integer(object.at("tombstoneFormatVersion"));
    stored.payload.minimumTombstoneInsertionCount =
        integer(object.at("minimumTombstoneInsertionCount"));
    stored.checksum = text(object.at("checksum"));

    // With maximumEntries 2048, a file of 2049 entries is damaged even when its checksum matches.
    if (static_cast<std::int64_t>(stored.payload.entries.size()) > maximumEntries ||
        stored.payload.tombstoneFormatVersion != 1 ||
        stored.payload.minimumTombstoneInsertionCount < 0) {
        damaged();
    }
    // Recomputed from the decoded values, so whitespace or key order in the file cannot affect it,
    // while any changed value, id or state does.
    if (ledgerChecksum(stored.payload) != stored.checksum) {
        damaged();
    }
    // A repeated identifier is refused even under a valid checksum.
    std::unordered_set<Uuid> seen;
    for (const CommandLedgerEntry& entry : stored.payload.entries) {
        if (!seen.insert(entry.id).second) {
            damaged();
        }
    }
    return stored;
}

// The first legacy form is a bare list of identifiers with no states and no entry limit.
StoredLedgerV1 decodeLegacy1(const json& object) {
    if (!hasExactly(object, {"formatVersion", "executedCommandIDs"})) {
        damaged();
    }
    const json& identifiers = object.at("executedCommandIDs");
    if (!identifiers.is_array()) {
        damaged();
    }
    StoredLedgerV1 stored;
    stored.executedCommandIDs.reserve(identifiers.size());
    for (const json& identifier : identifiers) {
        stored.executedCommandIDs.push_back(uuid(identifier));
    }
    return stored;
}

StoredLedgerV2 decodeLegacy2(const json& object) {
    if (!hasExactly(object, {"formatVersion", "entries"})) {
        damaged();
    }
    return StoredLedgerV2{entries(object.at("entries"))};
}

// {"schemaVersion":3} goes to decodeCurrent, while {"schemaVersion":3,"formatVersion":2},
// {"schemaVersion":4} and {"formatVersion":3} are all damaged.
LedgerFileContent decodeObject(const json& object, std::int64_t maximumEntries) {
    if (!object.is_object()) {
        damaged();
    }
    const std::optional<std::int64_t> schemaVersion = optionalInteger(object, "schemaVersion");
    const std::optional<std::int64_t> formatVersion = optionalInteger(object, "formatVersion");
    if (schemaVersion) {
        if (*schemaVersion != 3 || formatVersion) {
            damaged();
        }
        return decodeCurrent(object, maximumEntries);
    }
    // An absent formatVersion compares unequal to 1 and 2 and falls through to damaged().
    if (formatVersion == 1) {
        return decodeLegacy1(object);
    }
    if (formatVersion == 2) {
        return decodeLegacy2(object);
    }
    damaged();
}

} // namespace

std::string canonicalLedgerPayloadText(const StoredLedgerPayload& payload) {
    return canonicalText(payload);
}

std::string ledgerChecksum(const StoredLedgerPayload& payload) {
    return hexString(sha256(canonicalText(payload)));
}

std::string encodeStoredLedger(const StoredLedger& stored) {
    return encodeStoredLedger(stored.payload, stored.checksum);
}

// The checksum is inserted raw, first in alphabetical order; the layout, with two-space indent and
// a final newline, matches nlohmann's dump(2).
std::string encodeStoredLedger(const StoredLedgerPayload& payload, std::string_view checksum) {
    std::string out;
    out.reserve(300 + payload.entries.size() * indentedEntrySize);
    out += "{\n  \"checksum\": \"";
    out += checksum;
    out += "\",\n  \"entries\": [";
    bool first = true;
    for (const CommandLedgerEntry& entry : payload.entries) {
        out += first ? "\n" : ",\n";
        first = false;
        out += "    {\n      \"id\": \"";
        appendText(out, entry.id);
        out += "\",\n      \"state\": \"";
        out += rawValue(entry.state);
        out += "\"\n    }";
    }
    // The closing bracket gets its own indented line only after entries, so an empty list prints
    // as "entries": [], as dump(2) prints it.
    if (!payload.entries.empty()) {
        out += "\n  ";
    }
    out += "],\n  \"ledgerID\": \"";
    appendText(out, payload.ledgerID);
    out += "\",\n  \"minimumTombstoneInsertionCount\": ";
    appendNumber(out, payload.minimumTombstoneInsertionCount);
    out += ",\n  \"schemaVersion\": ";
    appendNumber(out, payload.schemaVersion);
    out += ",\n  \"tombstoneFormatVersion\": ";
    appendNumber(out, payload.tombstoneFormatVersion);
    out += "\n}\n";
    return out;
}

// maximumEntries applies only to the current form. Syntax errors and other std::exceptions become
// damaged, while CommandLedgerErrors from StrictParse or the decoders pass through as they are.
LedgerFileContent decodeLedgerFile(std::span<const std::uint8_t> bytes,
                                   std::int64_t maximumEntries) {
    try {
        const json object = json::parse(bytes.begin(), bytes.end(), StrictParse());
        return decodeObject(object, maximumEntries);
    } catch (const CommandLedgerError&) {
        throw;
    } catch (const std::exception&) {
        damaged();
    }
}

// Walks from the newest end and keeps each identifier's first sighting until limit is reached. For
// A,B,A,C with limit 2 it takes C then A and drops B; a limit of 0 or less gives an empty list.
std::vector<CommandLedgerEntry> keepNewestDistinct(std::span<const CommandLedgerEntry> entries,
                                                   std::int64_t limit) {
    std::vector<CommandLedgerEntry> taken;
    std::unordered_set<Uuid> seen;
    for (auto entry = entries.rbegin();
         entry != entries.rend() && static_cast<std::int64_t>(taken.size()) < limit; ++entry) {
        if (seen.insert(entry->id).second) {
            taken.push_back(*entry);
        }
    }
    // Restores oldest-first order, giving A,C in that example.
    std::reverse(taken.begin(), taken.end());
    return taken;
}

} // namespace varnello
