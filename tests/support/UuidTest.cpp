/*
 * Tests parsing, formatting and random generation of Uuid. Formatting is checked against snprintf
 * of the sixteen bytes, for two fixed values and a hundred random ones, and both text() and
 * characters() must match it. Parsing must accept either letter case, refuse every other shape
 * listed, and give back the same value for each random identifier's text.
 */
#include "support/Uuid.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace varnello {
namespace {

TEST(Uuid, ReadsEitherCaseAndWritesUpperCase) {
    const auto lower = Uuid::parse("8e6f2c1a-5b3d-4e7f-9a0b-1c2d3e4f5a6b");
    const auto upper = Uuid::parse("8E6F2C1A-5B3D-4E7F-9A0B-1C2D3E4F5A6B");
    ASSERT_TRUE(lower);
    // The two texts differ only in letter case and parse to the same value.
    EXPECT_EQ(lower, upper);
    EXPECT_EQ(lower->text(), "8E6F2C1A-5B3D-4E7F-9A0B-1C2D3E4F5A6B");
    // Default construction gives sixteen zero bytes.
    EXPECT_EQ(Uuid().text(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, TextIsEachByteInUpperCaseHexWithHyphensAfterFourSixEightAndTenBytes) {
    std::vector<Uuid> cases{Uuid(Uuid::Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE,
                                             0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}),
                            Uuid(Uuid::Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})};
    for (int i = 0; i < 100; ++i) {
        cases.push_back(Uuid::random());
    }
    for (const Uuid& uuid : cases) {
        const auto& b = uuid.bytes();
        // 36 characters of text plus the terminating null.
        char expected[37];
        std::snprintf(expected, sizeof expected,
                      "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                      b[13], b[14], b[15]);
        EXPECT_EQ(uuid.text(), expected);
        const auto characters = uuid.characters();
        EXPECT_EQ(std::string(characters.begin(), characters.end()), expected);
    }
}

TEST(Uuid, RefusesEveryOtherForm) {
    const std::string_view refused[] = {
        "",
        "8E6F2C1A5B3D4E7F9A0B1C2D3E4F5A6B",
        "{8E6F2C1A-5B3D-4E7F-9A0B-1C2D3E4F5A6B}",
        "8E6F2C1A-5B3D-4E7F-9A0B-1C2D3E4F5A6",
        "8E6F2C1A-5B3D-4E7F-9A0B-1C2D3E4F5A6BB",
        "8E6F2C1A-5B3D-4E7F-9A0B_1C2D3E4F5A6B",
        "8E6F2C1A-5B3D-4E7F-9A0B-1C2D3E4F5A6G",
        "8E6F2C1A-5B3D-4E7F-9A0B-1C2D3E4F5A6\0",
    };
    for (const auto text : refused) {
        EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
    }
}

TEST(Uuid, RandomIdentifiersAreVersion4AndDistinct) {
    std::set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid uuid = Uuid::random();
        // Version 4 means the high nibble of byte 6 is 4; the top two bits of byte 8 must be 10,
        // the variant this check expects.
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes()[8] & 0xC0, 0x80);
        // Parsing the written text gives back the same value.
        EXPECT_EQ(Uuid::parse(uuid.text()), uuid);
        seen.insert(uuid);
    }
    // All thousand must be distinct, since the set keeps one copy of each value.
    EXPECT_EQ(seen.size(), 1000u);
}

} // namespace
} // namespace varnello
