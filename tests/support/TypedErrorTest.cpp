/*
 * Defines a minimal error on top of TypedError to check what the shared base provides: a code, a
 * values struct and a message built from both. SampleError offers one factory per case, keeps its
 * constructor private and gives the base access to describe through a friend declaration; the
 * tests then check message and what(), equality in both directions, and catching as
 * std::exception.
 */
#include "support/TypedError.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace varnello {
namespace {

enum class SampleErrorCode { named, counted };

struct SampleErrorValues {
    std::string name;
    int count = 0;

    // Defaulted equality over name and count; the cases below show that errors with equal codes
    // and values compare equal.
    friend bool operator==(const SampleErrorValues&, const SampleErrorValues&) = default;
};

// The smallest error of the shared shape: two cases, two values, one place of texts.
class SampleError : public TypedError<SampleError, SampleErrorCode, SampleErrorValues> {
public:
    static SampleError named(std::string name) {
        return SampleError(Code::named, {std::move(name), 0});
    }
    // The name is left empty, so counted(0) and named("") differ only in their code.
    static SampleError counted(int count) { return SampleError(Code::counted, {{}, count}); }

private:
    // Lets TypedError reach the private members below, describe among them.
    friend TypedError;

    SampleError(Code code, Values values) : TypedError(code, std::move(values)) {}
    static std::string describe(Code code, const Values& values) {
        return code == Code::named ? "Named \u2018" + values.name + "\u2019."
                                   : "Counted " + std::to_string(values.count) + ".";
    }
};

TEST(TypedError, TextComesFromCaseAndValuesAndEqualityIgnoresNothingElse) {
    const SampleError error = SampleError::named("a");
    EXPECT_EQ(error.code(), SampleErrorCode::named);
    EXPECT_EQ(error.message(), "Named \u2018a\u2019.");
    // what() must hold the same text as message().
    EXPECT_STREQ(error.what(), error.message().c_str());

    struct Case {
        SampleError a;
        SampleError b;
        bool equal;
    };
    const Case cases[] = {
        {SampleError::named("a"), SampleError::named("a"), true},
        {SampleError::named("a"), SampleError::named("b"), false},
        {SampleError::counted(0), SampleError::named(""), false},
        {SampleError::counted(2), SampleError::counted(2), true},
        {SampleError::counted(2), SampleError::counted(3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.message() << " vs " << c.b.message();
        // Checked both ways round, so the comparison is symmetric.
        EXPECT_EQ(c.b == c.a, c.equal) << c.b.message() << " vs " << c.a.message();
    }
}

TEST(TypedError, IsCaughtAsAStandardExceptionWithItsText) {
    try {
        throw SampleError::counted(7);
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Counted 7.");
    }
}

} // namespace
} // namespace varnello
