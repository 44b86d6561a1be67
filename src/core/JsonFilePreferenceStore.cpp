/*
 * Keeps the preferences as one JSON object in a file and serves typed reads from a cached parse of
 * it. read, storedJson and damage each take cacheMutex_ and reload the cache when the file's stat
 * fingerprint differs from the cached one. They report the problems they collect only after
 * releasing the lock. write, under writeMutex_, reloads the file, links a damaged one aside,
 * merges the new keys, rewrites the file durably and drops the cache. A value of the wrong type
 * reads as nullopt and is reported once per key per loaded file.
 */
#include "core/JsonFilePreferenceStore.h"

#include "core/BridgePreferencesError.h"
#include "core/SmallFiles.h"
#include "support/UserDirectories.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unistd.h>

namespace varnello {
namespace {

// Three small keys; anything near this size is not a preferences file of ours.
constexpr std::size_t fileLimit = 1024 * 1024;

// Older damaged files are never overwritten; past this many, saving fails.
constexpr int maximumDamagedCopies = 100;

std::string inQuotes(const std::string& text) {
    return "\u2018" + text + "\u2019";
}

bool equalsIgnoringASCIICase(std::string_view text, std::string_view word) {
    return std::equal(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        // Only the text side is lowered, so word must be lower case. The lengths must match too,
        // so "yess" is not "yes".
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

// A hand-edited file may say 0, 1, "yes" or "1" where a boolean belongs.
std::optional<bool> booleanReading(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number_float()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() != 0;
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>() != 0;
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // A string always yields a reading: "true" and "yes" in any case, or any text starting
        // with 1 to 9 such as "12", read true. Anything else, such as "no", "0" or "", reads
        // false.
        return equalsIgnoringASCIICase(text, "true") || equalsIgnoringASCIICase(text, "yes") ||
               (!text.empty() && text.front() >= '1' && text.front() <= '9');
    }
    return std::nullopt;
}

// Digits with an optional sign and nothing else: "9001", "-1", "+9001".
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    // from_chars accepts a leading '-' but not '+', so the '+' is stripped here. "+-5" is refused
    // rather than read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t number = 0;
    const auto end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    // Trailing text and overflow both fail: "90x" stops early, and "99999999999999999999" gives
    // result_out_of_range.
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return number;
}

std::optional<std::int64_t> integerReading(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        // An unsigned JSON number above INT64_MAX has no int64 reading and falls through to
        // nullopt.
        if (unsignedValue <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
            return static_cast<std::int64_t>(unsignedValue);
        }
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    } else if (value.is_string()) {
        // A quoted number counts, so "9001" as a string reads 9001.
        return decimalInteger(value.get_ref<const std::string&>());
    }
    return std::nullopt;
}

// The value read as `type`, or nothing when it has no such reading.
std::optional<PreferenceValue> typedValue(const nlohmann::json& value, PreferenceType type) {
    switch (type) {
    case PreferenceType::boolean:
        if (const auto reading = booleanReading(value)) {
            return PreferenceValue(*reading);
        }
        break;
    case PreferenceType::integer:
        if (const auto reading = integerReading(value)) {
            return PreferenceValue(*reading);
        }
        break;
    case PreferenceType::text:
        if (value.is_string()) {
            return PreferenceValue(value.get<std::string>());
        }
        break;
    case PreferenceType::textList:
        // Only a list of texts, every one of them: a list that is partly
        // something else was not written by anyone who meant these texts.
        if (value.is_array() && std::all_of(value.begin(), value.end(),
                                            [](const auto& item) { return item.is_string(); })) {
            return PreferenceValue(value.get<std::vector<std::string>>());
        }
        break;
    }
    // Each case breaks to here when the value exists but has no reading of the asked type.
    return std::nullopt;
}

std::string_view typeName(PreferenceType type) {
    switch (type) {
    case PreferenceType::boolean:
        return "a boolean";
    case PreferenceType::integer:
        return "an integer";
    case PreferenceType::text:
        return "a text";
    case PreferenceType::textList:
        return "a list of texts";
    }
    return {};
}

bool sameTime(const timespec& a, const timespec& b) noexcept {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

bool JsonFilePreferenceStore::FileVersion::operator==(const FileVersion& other) const noexcept {
    // The file counts as unchanged only when device, inode, size and both time stamps match. A
    // failed stat carries only its errno, so two failures with the same errno compare equal.
    return errorNumber == other.errorNumber && device == other.device && inode == other.inode &&
           size == other.size && sameTime(modified, other.modified) &&
           sameTime(changed, other.changed);
}

JsonFilePreferenceStore::JsonFilePreferenceStore(std::filesystem::path file,
                                                 ProblemHandler onProblem)
    : file_(std::move(file)), onProblem_(std::move(onProblem)) {}

std::filesystem::path JsonFilePreferenceStore::defaultFile() {
    try {
        return userConfigHome() / bridgeFolderName / "preferences.json";
    } catch (const std::system_error&) {
        return {};
    }
}

JsonFilePreferenceStore::FileVersion
JsonFilePreferenceStore::versionOf(int errorNumber, const struct stat& status) noexcept {
    if (errorNumber != 0) {
        return FileVersion{errorNumber};
    }
    return FileVersion{
        0, status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

JsonFilePreferenceStore::FileVersion JsonFilePreferenceStore::currentVersion() const noexcept {
    struct stat status {};
    // A stat rather than a read, so checking for changes on every call does not read the file.
    const int errorNumber = ::stat(file_.c_str(), &status) == 0 ? 0 : errno;
    return versionOf(errorNumber, status);
}

JsonFilePreferenceStore::Contents JsonFilePreferenceStore::load() const {
    Contents contents;
    auto read = readSmallFile(file_, fileLimit);
    // The version comes from the status readSmallFile reports for this read, so the cached version
    // describes the bytes that were parsed.
    contents.version = versionOf(read.errorNumber, read.status);
    const auto name = inQuotes(file_.string());
    // A missing file is not damage: no key is present, so every default applies and nothing is
    // reported.
    if (read.errorNumber == ENOENT) {
        return contents;
    }
    // EFBIG stands for a file larger than fileLimit.
    if (read.errorNumber == EFBIG) {
        contents.damage = "The preferences file " + name +
                          " is too large to be a preferences file; the defaults apply.";
        return contents;
    }
    if (read.errorNumber != 0) {
        contents.damage = "The preferences file " + name + " could not be read (error " +
                          std::to_string(read.errorNumber) + "); the defaults apply.";
        return contents;
    }
    // With exceptions off, invalid JSON gives a discarded value instead of a throw.
    auto parsed = nlohmann::json::parse(read.bytes, nullptr, false);
    if (parsed.is_discarded()) {
        contents.damage =
            "The preferences file " + name + " is not valid JSON; the defaults apply.";
    } else if (!parsed.is_object()) {
        contents.damage =
            "The preferences file " + name + " does not hold a JSON object; the defaults apply.";
    } else {
        contents.object = std::move(parsed);
    }
    return contents;
}

std::vector<std::optional<PreferenceValue>>
JsonFilePreferenceStore::read(std::span<const PreferenceKey> keys) const {
    std::vector<std::optional<PreferenceValue>> values;
    std::vector<std::string> problems;
    {
        std::lock_guard lock(cacheMutex_);
        refreshCache(problems);
        for (const auto& key : keys) {
            const auto found = cache_->object.find(std::string(key.name));
            if (found == cache_->object.end()) {
                values.emplace_back();
                continue;
            }
            values.push_back(typedValue(*found, key.type));
            // reportedKeys_ holds the keys already complained about since the last load, so a bad
            // key is reported once per file version, not on every read.
            if (!values.back() && reportedKeys_.emplace(key.name).second) {
                problems.push_back("The preference " + inQuotes(std::string(key.name)) + " in " +
                                   inQuotes(file_.string()) + " is not " +
                                   std::string(typeName(key.type)) + "; its default applies.");
            }
        }
    }
    // Reported outside the lock, so onProblem_ never runs while cacheMutex_ is held.
    for (const auto& problem : problems) {
        report(problem);
    }
    return values;
}

std::optional<std::string> JsonFilePreferenceStore::storedJson(std::string_view key) const {
    std::optional<std::string> text;
    std::vector<std::string> problems;
    {
        std::lock_guard lock(cacheMutex_);
        refreshCache(problems);
        const auto found = cache_->object.find(std::string(key));
        if (found != cache_->object.end()) {
            // Compact text with invalid UTF-8 replaced rather than thrown. A stored 9001 gives
            // "9001", and a stored string keeps its quotes.
            text = found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    for (const auto& problem : problems) {
        report(problem);
    }
    return text;
}

std::optional<std::string> JsonFilePreferenceStore::damage() const {
    std::optional<std::string> damage;
    std::vector<std::string> problems;
    {
        std::lock_guard lock(cacheMutex_);
        refreshCache(problems);
        if (!cache_->damage.empty()) {
            damage = cache_->damage;
        }
    }
    for (const auto& problem : problems) {
        report(problem);
    }
    return damage;
}

void JsonFilePreferenceStore::refreshCache(std::vector<std::string>& problems) const {
    // Reloads when nothing is cached yet or the stat fingerprint moved, for example after a hand
    // edit or a write.
    if (!cache_ || !(cache_->version == currentVersion())) {
        cache_ = load();
        // A new load starts a fresh round of once-per-key reports.
        reportedKeys_.clear();
        if (!cache_->damage.empty()) {
            // Damage is reported only when a load happens, so an unchanged damaged file is
            // reported once.
            problems.push_back(cache_->damage);
        }
    }
}

void JsonFilePreferenceStore::report(const std::string& problem) const {
    if (onProblem_) {
        onProblem_(problem);
    }
}

void JsonFilePreferenceStore::keepDamagedFile() const {
    for (int copy = 1; copy <= maximumDamagedCopies; ++copy) {
        auto kept = file_.string() + ".damaged";
        if (copy > 1) {
            kept += "-" + std::to_string(copy);
        }
        // A second name for the same bytes: the rename that follows only removes the first.
        if (::link(file_.c_str(), kept.c_str()) == 0) {
            report("The damaged preferences file was kept as " + inQuotes(kept) +
                   "; a new one takes its place.");
            return;
        }
        // Only a taken name moves on to the next one; any other link failure stops the save with
        // its errno.
        if (errno != EEXIST) {
            throw BridgePreferencesError::saveFailed(errno);
        }
    }
    // All 100 names are taken: the save fails rather than overwrite an older copy.
    throw BridgePreferencesError::saveFailed(EEXIST);
}

void JsonFilePreferenceStore::write(
    std::span<const std::pair<std::string_view, PreferenceValue>> values) {
    // writeMutex_ orders writers only; readers never take it and keep using the cache until it is
    // reset below.
    std::lock_guard writeLock(writeMutex_);
    // Start from the file as it is now, so keys written by anyone else survive.
    auto current = load();
    if (!current.damage.empty()) {
        // The damaged file gets a second name before its name is reused, so its bytes survive only
        // in that copy.
        keepDamagedFile();
    }
    auto object = std::move(current.object);
    for (const auto& [key, value] : values) {
        std::visit(
            [&object, key = key](const auto& stored) {
                // PreferenceJson holds JSON text and is parsed so its structure is stored; the
                // other alternatives are assigned as plain JSON values.
                if constexpr (std::is_same_v<std::decay_t<decltype(stored)>, PreferenceJson>) {
                    object[std::string(key)] = nlohmann::json::parse(stored.text);
                } else {
                    object[std::string(key)] = stored;
                }
            },
            value);
    }
    // Two-space indent and a closing newline keep the file fit for hand edits; replace stops
    // invalid UTF-8 from throwing during dump.
    const auto bytes = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (const int error = writeFileDurably(file_, bytes, ExistingFile::replace); error != 0) {
        throw BridgePreferencesError::saveFailed(error);
    }
    // Taken after writeMutex_, and readers take only cacheMutex_, so the two locks are never taken
    // in opposite orders.
    std::lock_guard cacheLock(cacheMutex_);
    // Dropping the cache rather than storing the new object makes the next read stat and load the
    // file, so it sees exactly what is on disk.
    cache_.reset();
}

} // namespace varnello
