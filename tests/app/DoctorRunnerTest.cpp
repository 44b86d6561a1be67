// How the doctor runs its checks and reports them: every check at once, each bound
// in time, a failure or a hang costing only its own check.

#include "app/DoctorRunner.h"

#include "app/DoctorReport.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>

namespace varnello {
namespace {

using namespace std::chrono_literals;

// The timeout finding is a failure named after the check. Tests compare results with
// checks[i].timedOut to show that exactly this finding is used.
DoctorCheck checkOf(std::string name, std::chrono::milliseconds limit,
                    std::function<DoctorFinding()> run) {
    auto timedOut = DoctorFinding::failure(name + " did not finish", "wait less");
    return DoctorCheck{std::move(name), limit, std::move(run), std::move(timedOut)};
}

TEST(DoctorRunner, AHangingOrThrowingCheckFailsAloneAndTheRunEnds) {
    // The hanging check is let go once the run is over, so that no thread outlives
    // the test.
    auto release = std::make_shared<std::promise<void>>();
    // The lambda holds a copy of the shared future and blocks on it, so the hanging thread can end
    // once set_value runs.
    std::shared_future<void> released = release->get_future().share();
    const std::vector<DoctorCheck> checks = {
        checkOf("passes", 5s, [] { return DoctorFinding::passed("fine"); }),
        checkOf("hangs", 200ms,
                [released] {
                    released.wait();
                    return DoctorFinding::passed("too late");
                }),
        checkOf("throws", 5s, []() -> DoctorFinding { throw std::runtime_error("no such file"); }),
        checkOf("warns", 5s, [] { return DoctorFinding::warning("slow", "buy a disk"); }),
    };
    const auto started = std::chrono::steady_clock::now();
    // The hanging check has a 200 ms limit, so the whole run must return well under 5 s.
    const DoctorRun run = runDoctorChecks(checks);
    const auto took = std::chrono::steady_clock::now() - started;
    // Released only after the time is measured, so the measurement cannot include the release.
    release->set_value();
    std::printf("run with a check that hangs: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    ASSERT_EQ(run.results.size(), 4u);
    // Results follow the order of the checks, not the order in which they finished.
    EXPECT_EQ(run.results[0], (DoctorResult{"passes", DoctorFinding::passed("fine")}));
    EXPECT_EQ(run.results[1], (DoctorResult{"hangs", checks[1].timedOut}));
    EXPECT_EQ(run.results[2].name, "throws");
    // A thrown exception becomes a failure whose summary contains the exception's message.
    EXPECT_EQ(run.results[2].finding.verdict, DoctorVerdict::fail);
    EXPECT_NE(run.results[2].finding.summary.find("no such file"), std::string::npos);
    EXPECT_EQ(run.results[3].finding, DoctorFinding::warning("slow", "buy a disk"));
    // True when a check's thread was still running as the run returned.
    EXPECT_TRUE(run.leftRunning);
    EXPECT_LT(took, 5s) << "the run waited for the hanging check";
    // A single failure among passes and warnings gives 1.
    EXPECT_EQ(doctorExitStatus(run.results), 1);
}

TEST(DoctorRunner, OnlyAFailureMakesTheExitStatusOne) {
    const struct {
        std::vector<DoctorVerdict> verdicts;
        int status;
    } cases[] = {
        {{}, 0},
        {{DoctorVerdict::pass, DoctorVerdict::warn}, 0},
        {{DoctorVerdict::pass, DoctorVerdict::fail, DoctorVerdict::warn}, 1},
    };
    for (const auto& c : cases) {
        std::vector<DoctorResult> results;
        for (const auto verdict : c.verdicts) {
            // Only the verdict matters here; the name and texts are placeholders. The empty case
            // gives 0.
            results.push_back({"check", {verdict, "summary", "advice"}});
        }
        EXPECT_EQ(doctorExitStatus(results), c.status);
    }
    // A check that finishes in time leaves nothing running.
    EXPECT_FALSE(runDoctorChecks({checkOf("quick", 5s, [] {
                     return DoctorFinding::passed("yes");
                 })}).leftRunning);
}

TEST(DoctorReport, OneLinePerCheckAdviceBelowProblemsCountsLast) {
    const std::vector<DoctorResult> results = {
        {"avahi-daemon", DoctorFinding::failure("avahi-daemon is not running.", "Start it.")},
        {"ledger-sync", DoctorFinding::warning("Slow syncs.", "Use a faster disk.")},
        {"addresses", DoctorFinding::passed("192.168.1.20:61885 (wlan0).")},
    };
    // Each check gets one "VERDICT name: summary" line, in the given order. Advice is indented
    // five spaces beneath every non-pass, and the counts come last.
    EXPECT_EQ(doctorReportText(results), "FAIL avahi-daemon: avahi-daemon is not running.\n"
                                         "     Start it.\n"
                                         "WARN ledger-sync: Slow syncs.\n"
                                         "     Use a faster disk.\n"
                                         "PASS addresses: 192.168.1.20:61885 (wlan0).\n"
                                         "1 failed, 1 warning, 1 passed.\n");
    const auto json = doctorReportJson(results);
    EXPECT_EQ(json["checks"][0], (nlohmann::json{{"name", "avahi-daemon"},
                                                 {"result", "FAIL"},
                                                 {"summary", "avahi-daemon is not running."},
                                                 {"advice", "Start it."}}));
    EXPECT_EQ(json["checks"][2]["result"], "PASS");
    EXPECT_EQ(json["failed"], 1);
    EXPECT_EQ(json["warnings"], 1);
    EXPECT_EQ(json["passed"], 1);
}

} // namespace
} // namespace varnello
