/*
 * Turns the report's command line into ReportOptions, or into nothing after printing the problem
 * and the usage to standard error. Arguments are read left to right; --bridge and --slices take
 * the next argument as their value, and the last one given wins. --quick is applied only after the
 * loop, so its place on the line does not matter and an explicit --slices always overrides its
 * slice count.
 */
#include "ReportOptions.h"

#include <cstdio>
#include <string_view>

namespace varnello::bench {

namespace {

constexpr int quickSlices = 3;
constexpr int quickStartUpSamples = 3;
// Upper bound for --slices, also quoted in the usage text.
constexpr int mostSlices = 1000;

std::optional<ReportOptions> usage(const char* problem) {
    std::fprintf(stderr,
                 "bridge_load_report: %s\nusage: bridge_load_report [--bridge PATH] "
                 "[--slices N (1 to %d)] [--quick] [--monitor]\n",
                 problem, mostSlices);
    return std::nullopt;
}

} // namespace

std::optional<ReportOptions> ReportOptions::parse(int argc, char** argv,
                                                  std::string defaultBridge) {
    ReportOptions options;
    options.bridge = std::move(defaultBridge);
    bool slicesGiven = false;
    // Index 0 is the program name and is skipped.
    for (int n = 1; n < argc; ++n) {
        const std::string_view argument = argv[n];
        if (argument == "--quick") {
            options.quick = true;
        } else if (argument == "--monitor") {
            options.monitor = true;
        } else if (argument == "--bridge" || argument == "--slices") {
            // A value option as the last argument has nothing to take.
            if (n + 1 >= argc) {
                return usage("an option lacks its value");
            }
            // Advances n past the value, so the loop does not read it as an option.
            const std::string value = argv[++n];
            if (argument == "--bridge") {
                options.bridge = value;
                continue;
            }
            std::size_t used = 0;
            int slices = 0;
            try {
                // stoi throws on text with no number or on int overflow; used = 0 then forces a
                // refusal below.
                slices = std::stoi(value, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            // "5x" parses to 5 with used = 1, not 2, so it is refused; an empty value throws, and
            // its slices = 0 fails the range check.
            if (used != value.size() || slices < 1 || slices > mostSlices) {
                return usage("--slices takes a whole number from 1 to 1000");
            }
            options.slices = slices;
            slicesGiven = true;
        } else {
            return usage("unknown argument");
        }
    }
    if (options.quick) {
        options.startUpSamples = quickStartUpSamples;
        if (!slicesGiven) {
            options.slices = quickSlices;
        }
    }
    return options;
}

} // namespace varnello::bench
