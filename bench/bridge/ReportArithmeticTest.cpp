// The load report's own arithmetic and command line: what its figures and its runs
// rest on.

#include "ReportOptions.h"
#include "Summary.h"

#include <gtest/gtest.h>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace varnello::bench {
namespace {

// Tests the load report's statistics and its command line: summarise is checked on an even count,
// on the ranks 1 to 100, on one value and on none, and ReportOptions::parse on its defaults, on
// --quick, on given values and on lines it must refuse. The parsed helper builds the argv that
// parse expects from a plain list of strings.
TEST(Summary, MedianOfAnEvenCountIsTheMeanOfTheMiddleTwoAndP99IsTheNearestRank) {
    // Sorted 1, 2, 3, 4: the median is (2 + 3) / 2, and the 99th percentile's nearest rank is
    // ceil(0.99 × 4) = 4, the largest value.
    const Summary four = summarise({4, 1, 3, 2});
    EXPECT_DOUBLE_EQ(four.median, 2.5);
    EXPECT_DOUBLE_EQ(four.p99, 4);
    EXPECT_DOUBLE_EQ(four.maximum, 4);

    // The values 1 to 100: the median is (50 + 51) / 2 and the nearest rank is ceil(0.99 × 100) =
    // 99.
    std::vector<double> hundred(100);
    std::iota(hundred.begin(), hundred.end(), 1.0);
    const Summary ranks = summarise(hundred);
    EXPECT_DOUBLE_EQ(ranks.median, 50.5);
    EXPECT_DOUBLE_EQ(ranks.p99, 99);
    EXPECT_DOUBLE_EQ(ranks.maximum, 100);

    EXPECT_DOUBLE_EQ(summarise({7}).p99, 7);
    // An empty sample summarises to zero rather than failing.
    EXPECT_DOUBLE_EQ(summarise({}).median, 0);
}

// Takes the list by value so the strings, which argv points into, live until parse returns.
std::optional<ReportOptions> parsed(std::vector<std::string> arguments) {
    // parse starts reading at index 1, so a program name must come first; inserting it before any
    // pointer is taken keeps the pointers valid.
    arguments.insert(arguments.begin(), "bridge_load_report");
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    return ReportOptions::parse(static_cast<int>(argv.size()), argv.data(), "built-bridge");
}

TEST(ReportOptions, DefaultsQuickAndExplicitValues) {
    const auto defaults = parsed({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->bridge, "built-bridge");
    EXPECT_EQ(defaults->slices, 80);
    EXPECT_EQ(defaults->startUpSamples, 7);
    EXPECT_FALSE(defaults->monitor);

    const auto quick = parsed({"--quick"});
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->slices, 3);
    EXPECT_EQ(quick->startUpSamples, 3);

    // --quick comes first here, yet the explicit --slices 5 still holds.
    const auto both = parsed({"--quick", "--slices", "5", "--bridge", "/tmp/variant"});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->slices, 5) << "given slices win over --quick";
    EXPECT_EQ(both->bridge, "/tmp/variant");
    const auto watched = parsed({"--monitor"});
    ASSERT_TRUE(watched);
    EXPECT_TRUE(watched->monitor);
}

TEST(ReportOptions, BadLinesAreRefused) {
    // In turn: below 1, above the 1000 limit, trailing characters, two options with no value, and
    // an unknown option.
    for (const auto& line : std::vector<std::vector<std::string>>{{"--slices", "0"},
                                                                  {"--slices", "1001"},
                                                                  {"--slices", "5x"},
                                                                  {"--slices"},
                                                                  {"--bridge"},
                                                                  {"--fast"}}) {
        // The first argument names the failing case in the message.
        EXPECT_FALSE(parsed(line)) << line.front();
    }
}

} // namespace
} // namespace varnello::bench
