/*
 * Tests TombstoneFilter, a bit-array membership filter over Uuids built from (bitCount, hashCount,
 * maximumInsertions). Each identifier sets hashCount positions of the form (h1 + i·h2) mod
 * bitCount, taken from its upper-case text. The tests pin exact positions and bytes, case
 * independence and the prefix property of positions. They also cover counting of distinct
 * insertions, refusal once the filter is full, independent copies, and undoing a batch. Finally,
 * they check the range rules of the constructor and of validate on filters built with fromFields.
 */
#include "ledger/TombstoneFilter.h"

#include "ledger/CommandLedgerError.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace varnello {
namespace {

// A default-constructed Uuid serves as the nil identifier whose positions are pinned below.
Uuid nilUuid() {
    return Uuid();
}

// The parse result is dereferenced without a check, so every text passed here must parse.
Uuid uuidOf(const char* text) {
    return *Uuid::parse(text);
}

TEST(TombstoneFilterTest, NilIdentifierPositionsMatchTheWorkedExample) {
    // The pinned positions advance by a fixed step of 1,217,827 mod 8,388,608. For example,
    // 8,281,236 + 1,217,827 = 9,499,063, and 9,499,063 − 8,388,608 = 1,110,455.
    TombstoneFilter filter(8'388'608, 7, 250'000);
    EXPECT_EQ(filter.hashIndexes(nilUuid()),
              (std::vector<std::int64_t>{8'281'236, 1'110'455, 2'328'282, 3'546'109, 4'763'936,
                                         5'981'763, 7'199'590}));

    filter.insert(nilUuid());
    // Position 8,281,236 lies in byte 8,281,236 / 8 = 1,035,154 at bit 8,281,236 mod 8 = 4, so
    // bits fill from the low end of each byte and the byte reads 0x10.
    EXPECT_EQ(filter.bits()[1'035'154], 0x10);
    EXPECT_EQ(filter.insertionCount(), 1);
    EXPECT_TRUE(filter.contains(nilUuid()));
}

TEST(TombstoneFilterTest, PositionsFollowFromTheUpperCaseTextOnly) {
    const TombstoneFilter filter(8'388'608, 7, 250'000);
    const Uuid upper = uuidOf("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    const Uuid lower = uuidOf("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    EXPECT_EQ(filter.hashIndexes(upper), filter.hashIndexes(lower));

    // Position i is (h1 + i*h2) mod bitCount; a smaller filter takes the same digest.
    const TombstoneFilter small(8, 16, 8);
    for (std::int64_t index : small.hashIndexes(upper)) {
        EXPECT_GE(index, 0);
        EXPECT_LT(index, 8);
    }
    EXPECT_EQ(small.hashIndexes(upper).size(), 16U);
    const std::vector<std::int64_t> seven = filter.hashIndexes(upper);
    // h1 and h2 do not depend on hashCount, so a 3-hash filter of the same size yields the first 3
    // of the 7 positions.
    EXPECT_EQ(TombstoneFilter(8'388'608, 3, 10).hashIndexes(upper),
              std::vector<std::int64_t>(seven.begin(), seven.begin() + 3));
}

TEST(TombstoneFilterTest, NewFilterContainsNothingAndCountsDistinctInsertions) {
    TombstoneFilter filter(8192, 7, 100);
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    EXPECT_FALSE(filter.contains(first));
    filter.insert(first);
    // A repeat insertion leaves insertionCount at 1, so the count tracks distinct identifiers and
    // not calls.
    filter.insert(first);
    EXPECT_EQ(filter.insertionCount(), 1);
    EXPECT_TRUE(filter.contains(first));
    EXPECT_FALSE(filter.contains(second));
    filter.insert(second);
    EXPECT_EQ(filter.insertionCount(), 2);
    EXPECT_TRUE(filter.contains(second));
}

TEST(TombstoneFilterTest, FullFilterRefusesNewIdentifiersAndKeepsKnownOnes) {
    // Only two insertions are allowed. The third distinct identifier must be refused.
    TombstoneFilter filter(8192, 7, 2);
    const Uuid a = Uuid::random();
    const Uuid b = Uuid::random();
    filter.insert(a);
    filter.insert(b);
    const TombstoneFilter before = filter;

    Uuid fresh = Uuid::random();
    // Draws again until every bit of fresh is not already set, because an identifier that reads as
    // contained would be taken as known and not refused.
    while (filter.contains(fresh)) {
        fresh = Uuid::random();
    }
    try {
        filter.insert(fresh);
        FAIL() << "a full filter took a new identifier";
    } catch (const CommandLedgerError& error) {
        EXPECT_EQ(error, CommandLedgerError::saturated());
    }
    // Equality compares the whole state, so the refused insertion changed no bit and no count.
    EXPECT_EQ(filter, before);
    // Re-inserting an identifier already present is accepted even when full, and changes nothing.
    filter.insert(a);
    EXPECT_EQ(filter, before);
    EXPECT_TRUE(filter.contains(b));
}

TEST(TombstoneFilterTest, CopiesNeverShareBits) {
    TombstoneFilter original(8192, 7, 100);
    TombstoneFilter copy = original;
    const Uuid id = Uuid::random();
    copy.insert(id);
    EXPECT_FALSE(original.contains(id));
    EXPECT_EQ(original.insertionCount(), 0);
    EXPECT_TRUE(copy.contains(id));
}

// A batch's insertions go into the filter at once and are taken back when their
// save fails; in a small filter they change the same bytes several times.
TEST(TombstoneFilterTest, InsertionsTakenBackLeaveTheFilterAsItWas) {
    // 12 identifiers × 3 positions put 36 bit settings into 8 bytes, so several insertions hit the
    // same byte. takeBack has to bring back each byte's value from before the batch.
    TombstoneFilter filter(64, 3, 64);
    filter.insert(Uuid::random());
    const TombstoneFilter before = filter;
    TombstoneFilter::Undo undo = filter.undoPoint();
    std::vector<Uuid> inserted;
    for (int i = 0; i < 12; ++i) {
        inserted.push_back(Uuid::random());
        filter.insert(inserted.back(), undo);
    }
    for (const Uuid& id : inserted) {
        EXPECT_TRUE(filter.contains(id));
    }
    ASSERT_GT(filter.insertionCount(), before.insertionCount());
    filter.takeBack(undo);
    EXPECT_EQ(filter, before);

    TombstoneFilter plain = before;
    // A second batch under a new undo point must leave the same bits and count as plain insertions
    // of the same identifiers.
    TombstoneFilter::Undo again = filter.undoPoint();
    for (const Uuid& id : inserted) {
        plain.insert(id);
        filter.insert(id, again);
    }
    EXPECT_EQ(filter, plain) << "an insertion that notes its changes inserts as any other";
}

TEST(TombstoneFilterTest, ConstructionRefusesParametersOutOfRange) {
    const struct {
        std::int64_t bitCount, hashCount, maximumInsertions;
    } cases[] = {
        {0, 7, 1},   {12, 7, 1}, {67'108'872, 7, 1}, {-8, 7, 1},  {64, 0, 1},
        {64, 17, 1}, {64, 7, 0}, {64, 7, 65},        {64, 7, -1},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(TombstoneFilter(c.bitCount, c.hashCount, c.maximumInsertions),
                     std::invalid_argument)
            << c.bitCount << " " << c.hashCount << " " << c.maximumInsertions;
    }
    EXPECT_NO_THROW(TombstoneFilter(8, 1, 8));
    // The two ends of each range are accepted: 8 bits with 1 hash, and 67,108,864 bits with 16
    // hashes.
    EXPECT_NO_THROW(TombstoneFilter(67'108'864, 16, 1));
}

TEST(TombstoneFilterTest, ValidateRefusesEveryFieldOutOfRange) {
    // A valid 64-bit filter needs exactly 64 / 8 = 8 bytes. Both 2 bytes and 9 bytes are refused
    // below.
    const std::vector<std::uint8_t> eight(8, 0);
    const struct {
        const char* what;
        // fromFields builds without checks, so each range rule is exercised through validate.
        TombstoneFilter filter;
    } cases[] = {
        {"bit count not a multiple of 8", TombstoneFilter::fromFields(60, 7, 10, 0, eight)},
        {"bit count zero", TombstoneFilter::fromFields(0, 7, 1, 0, {})},
        {"bit count too large",
         TombstoneFilter::fromFields(67'108'872, 7, 1, 0, std::vector<std::uint8_t>(8'388'609))},
        {"bits shorter than the count", TombstoneFilter::fromFields(64, 7, 10, 0, {0, 0})},
        {"bits longer than the count",
         TombstoneFilter::fromFields(64, 7, 10, 0, std::vector<std::uint8_t>(9))},
        {"no hashes", TombstoneFilter::fromFields(64, 0, 10, 0, eight)},
        {"too many hashes", TombstoneFilter::fromFields(64, 17, 10, 0, eight)},
        {"no insertions allowed", TombstoneFilter::fromFields(64, 7, 0, 0, eight)},
        {"more insertions than bits", TombstoneFilter::fromFields(64, 7, 65, 0, eight)},
        {"negative insertion count", TombstoneFilter::fromFields(64, 7, 10, -1, eight)},
        {"insertion count beyond maximum", TombstoneFilter::fromFields(64, 7, 10, 11, eight)},
    };
    for (const auto& c : cases) {
        try {
            c.filter.validate();
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const CommandLedgerError& error) {
            // Every bad field reports the same damaged-format error, not invalid_argument as the
            // constructor does.
            EXPECT_EQ(error, CommandLedgerError::unsupportedOrDamagedFormat()) << c.what;
        }
    }
    // The upper ends are accepted here: 16 hashes and an insertion count equal to the maximum.
    EXPECT_NO_THROW(TombstoneFilter::fromFields(64, 16, 64, 64, eight).validate());
}

} // namespace
} // namespace varnello
