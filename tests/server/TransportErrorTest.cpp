/*
 * Checks that each way of making a TransportError yields its error number and message, and that
 * two errors are equal only when both the number and the text match.
 */
#include "server/TransportError.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace varnello {
namespace {

TEST(TransportError, EveryCaseHasItsTextAndErrorNumber) {
    struct Case {
        TransportError error;
        int errorNumber;
        std::string text;
    };
    // The named constructors all carry EINVAL; only the first case takes its number and text as
    // given.
    const Case cases[] = {
        {TransportError(ECONNRESET, "Connection reset by peer"), ECONNRESET,
         "Connection reset by peer"},
        {TransportError::invalidKeepaliveTimes(), EINVAL,
         "TCP keepalive times must be between 1 and 32767 seconds."},
        {TransportError::invalidKeepaliveCount(), EINVAL,
         "The TCP keepalive count must be between 1 and 127."},
        {TransportError::notNumericAddress("localhost"), EINVAL,
         "\u2018localhost\u2019 is not a numeric IP address."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorNumber(), c.errorNumber) << c.text;
        EXPECT_EQ(c.error.description(), c.text);
        // description() and what() must give the same text.
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
}

TEST(TransportError, ErrorsCompareByNumberAndText) {
    EXPECT_EQ(TransportError(EPIPE, "Broken pipe"), TransportError(EPIPE, "Broken pipe"));
    // Same text with a different number, then same number with different text: either difference
    // alone makes the errors unequal.
    EXPECT_FALSE(TransportError(EPIPE, "Broken pipe") == TransportError(ECONNRESET, "Broken pipe"));
    EXPECT_FALSE(TransportError(EPIPE, "Broken pipe") == TransportError(EPIPE, "broken"));
    EXPECT_EQ(TransportError::notNumericAddress("a"), TransportError::notNumericAddress("a"));
    EXPECT_FALSE(TransportError::notNumericAddress("a") == TransportError::notNumericAddress("b"));
}

} // namespace
} // namespace varnello
