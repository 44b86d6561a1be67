/*
 * Implements a fixed-size Bloom filter of command identifiers, stored as a byte vector with bit i
 * at bit i % 8 of byte i / 8. Positions come from forEachIndex, which hashes the identifier's text
 * once and is shared by contains, both insert forms and hashIndexes. The Undo form records each
 * byte before changing it, so takeBack can restore an earlier state. fromFields builds an
 * unchecked filter that validate must approve before use.
 */
#include "ledger/TombstoneFilter.h"

#include "ledger/CommandLedgerError.h"
#include "support/Sha256.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace varnello {

namespace {

// Reads eight bytes as a big-endian integer, with the first byte most significant.
std::uint64_t bigEndian64(const std::uint8_t* bytes) noexcept {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

bool parametersInRange(std::int64_t bitCount, std::int64_t hashCount,
                       std::int64_t maximumInsertions) noexcept {
    // A multiple of 8 lets bits_ hold exactly bitCount / 8 bytes. bitCount >= maximumInsertions
    // rules out a filter with fewer bits than its insertion limit.
    return bitCount >= 1 && bitCount <= TombstoneFilter::largestBitCount && bitCount % 8 == 0 &&
           hashCount >= 1 && hashCount <= TombstoneFilter::largestHashCount &&
           maximumInsertions >= 1 && bitCount >= maximumInsertions;
}

// Calls visit(position) for each of the filter's positions of one identifier,
// stopping early when visit returns false. One digest serves every position.
template <typename Visit>
bool forEachIndex(const Uuid& commandID, std::int64_t bitCount, std::int64_t hashCount,
                  Visit visit) {
    const std::array<char, 36> text = commandID.characters();
    const Sha256Digest digest = sha256(std::string_view(text.data(), text.size()));
    const std::uint64_t h1 = bigEndian64(digest.data());
    // Setting the low bit makes the step odd, so it is never zero and x moves on every round.
    const std::uint64_t h2 = bigEndian64(digest.data() + 8) | 1U;
    const auto modulus = static_cast<std::uint64_t>(bitCount);
    std::uint64_t x = h1;
    for (std::int64_t i = 0; i < hashCount; ++i) {
        // Example: bitCount 16, h1 21, h2 7 and hashCount 3 give x = 21, 28, 35, which yields
        // positions 5, 12 and 3.
        if (!visit(static_cast<std::int64_t>(x % modulus))) {
            return false;
        }
        x += h2; // wraps at 2^64 by the rules of unsigned arithmetic
    }
    return true;
}

} // namespace

TombstoneFilter::TombstoneFilter(std::int64_t bitCount, std::int64_t hashCount,
                                 std::int64_t maximumInsertions)
    : bitCount_(bitCount), hashCount_(hashCount), maximumInsertions_(maximumInsertions) {
    if (!parametersInRange(bitCount, hashCount, maximumInsertions)) {
        throw std::invalid_argument("tombstone filter parameters out of range");
    }
    bits_.assign(static_cast<std::size_t>(bitCount / 8), 0);
}

TombstoneFilter TombstoneFilter::fromFields(std::int64_t bitCount, std::int64_t hashCount,
                                            std::int64_t maximumInsertions,
                                            std::int64_t insertionCount,
                                            std::vector<std::uint8_t> bits) {
    TombstoneFilter filter;
    filter.bitCount_ = bitCount;
    filter.hashCount_ = hashCount;
    filter.maximumInsertions_ = maximumInsertions;
    filter.insertionCount_ = insertionCount;
    filter.bits_ = std::move(bits);
    return filter;
}

std::vector<std::int64_t> TombstoneFilter::hashIndexes(const Uuid& commandID) const {
    std::vector<std::int64_t> indexes;
    indexes.reserve(static_cast<std::size_t>(hashCount_));
    forEachIndex(commandID, bitCount_, hashCount_, [&](std::int64_t index) {
        indexes.push_back(index);
        return true;
    });
    return indexes;
}

bool TombstoneFilter::contains(const Uuid& commandID) const {
    return forEachIndex(commandID, bitCount_, hashCount_, [&](std::int64_t index) {
        // Index 13 tests byte 1 with mask 1 << 5. The result is true only if every position is
        // set, so false positives are possible but false negatives are not.
        return (bits_[static_cast<std::size_t>(index / 8)] & (1U << (index % 8))) != 0;
    });
}

void TombstoneFilter::insert(const Uuid& commandID) {
    // An identifier that already looks present is not counted again, and it never hits the limit,
    // even when the filter is full.
    if (contains(commandID)) {
        return;
    }
    if (insertionCount_ >= maximumInsertions_) {
        throw CommandLedgerError::saturated();
    }
    forEachIndex(commandID, bitCount_, hashCount_, [&](std::int64_t index) {
        bits_[static_cast<std::size_t>(index / 8)] |= static_cast<std::uint8_t>(1U << (index % 8));
        return true;
    });
    ++insertionCount_;
}

TombstoneFilter::Undo TombstoneFilter::undoPoint() const {
    return Undo{insertionCount_, {}};
}

void TombstoneFilter::insert(const Uuid& commandID, Undo& undo) {
    if (contains(commandID)) {
        return;
    }
    if (insertionCount_ >= maximumInsertions_) {
        throw CommandLedgerError::saturated();
    }
    forEachIndex(commandID, bitCount_, hashCount_, [&](std::int64_t index) {
        const auto byte = static_cast<std::size_t>(index / 8);
        // The byte is recorded before each change, even when a repeated position changes the same
        // byte again.
        undo.bytesBefore.emplace_back(byte, bits_[byte]);
        bits_[byte] |= static_cast<std::uint8_t>(1U << (index % 8));
        return true;
    });
    ++insertionCount_;
}

void TombstoneFilter::takeBack(const Undo& undo) noexcept {
    // Newest first, so that a byte changed twice ends with its first value.
    for (auto change = undo.bytesBefore.rbegin(); change != undo.bytesBefore.rend(); ++change) {
        bits_[change->first] = change->second;
    }
    // Restoring the count means insertions taken back no longer count toward maximumInsertions.
    insertionCount_ = undo.insertionCount;
}

void TombstoneFilter::validate() const {
    // The byte count is checked too, because contains and insert index bits_ by bitCount without
    // bounds checks.
    if (!parametersInRange(bitCount_, hashCount_, maximumInsertions_) ||
        bits_.size() != static_cast<std::size_t>(bitCount_ / 8) || insertionCount_ < 0 ||
        insertionCount_ > maximumInsertions_) {
        throw CommandLedgerError::unsupportedOrDamagedFormat();
    }
}

} // namespace varnello
