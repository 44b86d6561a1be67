// `varnello-bridge doctor` as a person runs it: the real program, with and without a
// bridge of its session, on its ledger in /dev/shm and on disk, with avahi-daemon
// stopped, with a name lookup that hangs, with a low descriptor limit and with the
// Agent API port held by someone else. Every doctor run is bounded in time.

#include "../outputs/JackMIDIReader.h"
#include "ChildProcess.h"
#include "app/ReadyLine.h"
#include "server/AvahiTestDaemon.h"
#include "support/TemporaryFolder.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using Clock = std::chrono::steady_clock;

// Expected as a substring of the ledger-storage summary when the data home lies on a memory-backed
// file system.
const std::string inMemory = "the ledger is kept in memory: a power cut forgets which cues ran";
// All 16 check names. expectWellFormed compares them as a set and also compares the count, so a
// missing, extra or repeated check fails.
const std::set<std::string> everyCheck = {
    "bridge",         "avahi-daemon", "advertisement",     "ipad-port",
    "addresses",      "firewall",     "agent-api-port",    "descriptor-limit",
    "midi-sequencer", "jack-server",  "midi-destinations", "osc-destination",
    "osc-backups",    "preferences",  "ledger-storage",    "ledger-sync"};

// A listener of this test on 127.0.0.1:54884, the Agent API's port.
class AgentPortHolder {
public:
    // Failure of socket, bind or listen is not thrown. It is only recorded in bound_, which the
    // test asserts before running the doctor.
    AgentPortHolder() {
        descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(54884);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // As every server does: connections of earlier tests may linger in TIME_WAIT.
        const int reuse = 1;
        ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        // listen runs only after a successful bind, so bound_ is true only when both succeed.
        bound_ = ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(descriptor_, 4) == 0;
    }
    ~AgentPortHolder() { ::close(descriptor_); }
    // Copying is deleted so that two objects never close the same descriptor.
    AgentPortHolder(const AgentPortHolder&) = delete;
    AgentPortHolder& operator=(const AgentPortHolder&) = delete;
    bool bound() const { return bound_; }

private:
    int descriptor_ = -1;
    bool bound_ = false;
};

class DoctorProgramTest : public ::testing::Test {
protected:
    struct Run {
        // The tests compare it with plain ints, so an empty status equals neither 0 nor 1.
        std::optional<int> status;
        // Parsed without exceptions. Output that holds no JSON gives a discarded value, which
        // expectWellFormed rejects as not an object.
        nlohmann::json report;
        std::string output;
        std::chrono::milliseconds took{0};

        // The finding of one check.
        const nlohmann::json& check(const std::string& name) const {
            // The first check with the name wins. A repeated name is caught by expectWellFormed's
            // count instead.
            for (const auto& check : report["checks"]) {
                if (check["name"] == name) {
                    return check;
                }
            }
            // A shared empty object stands for a missing check. result() then gives "absent" and
            // summary() gives an empty string, so neither throws.
            static const nlohmann::json none = nlohmann::json::object();
            return none;
        }
        std::string result(const std::string& name) const {
            // Example: a check missing from the report yields "absent", which no expectation of
            // PASS, WARN or FAIL accepts.
            return check(name).value("result", std::string("absent"));
        }
        std::string summary(const std::string& name) const {
            return check(name).value("summary", std::string());
        }
    };

    // Only the data home varies between runs. The config folder is the same for every run of a
    // test, so a preferences.json written before a run is the one the doctor reads.
    ChildProcess::Environment environment(const std::filesystem::path& dataHome) const {
        return ChildProcess::Environment{{{"XDG_DATA_HOME", dataHome.string()},
                                          {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                                          {"DBUS_SESSION_BUS_ADDRESS", busAddress}},
                                         {"DISPLAY", "WAYLAND_DISPLAY", "JOURNAL_STREAM"}};
    }

    // `doctor --json` (or without, for `lines`), through `launcher` when given.
    Run doctor(const ChildProcess::Environment& environment, std::vector<std::string> launcher = {},
               bool lines = false) {
        // The launcher comes first. For example, {"/usr/bin/prlimit", "--nofile=256:256"} becomes
        // prlimit --nofile=256:256 <binary> doctor --json.
        launcher.push_back(VARNELLO_BRIDGE_BINARY);
        launcher.push_back("doctor");
        if (!lines) {
            launcher.push_back("--json");
        }
        // Each run gets its own log (doctor-1.log, doctor-2.log, ...), so retries within one test
        // keep each other's output.
        const auto file = folder.path() / ("doctor-" + std::to_string(++runs) + ".log");
        Run run;
        const auto started = Clock::now();
        // Bounded by 60 s. The time taken covers the launcher as well as the doctor.
        run.status = testing::runToEnd(launcher, environment, file, 60s);
        run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        run.output = testing::readFile(file);
        // Log lines may precede the report, so the JSON is taken from the last line that starts
        // with "{". For "warn x\n{...}" this gives "{...}". If neither form is found, rfind gives
        // npos and npos + 1 wraps to 0, so the whole output is parsed and fails.
        const auto brace = run.output.rfind("\n{");
        const std::string json =
            run.output.rfind('{', 0) == 0 ? run.output : run.output.substr(brace + 1);
        // The false argument means bad JSON gives a discarded value instead of throwing.
        run.report = nlohmann::json::parse(json, nullptr, false);
        return run;
    }

    // Each check once, each with a verdict, and what to do with every problem.
    static void expectWellFormed(const Run& run) {
        // A fatal failure here ends only this helper; the calling test still runs its own
        // expectations.
        ASSERT_TRUE(run.report.is_object()) << run.output;
        std::set<std::string> names;
        for (const auto& check : run.report["checks"]) {
            names.insert(check["name"].get<std::string>());
            const auto result = check["result"].get<std::string>();
            EXPECT_TRUE(result == "PASS" || result == "WARN" || result == "FAIL") << check;
            EXPECT_FALSE(check["summary"].get<std::string>().empty()) << check;
            if (result != "PASS") {
                // A WARN or FAIL must carry advice, while a PASS may have none.
                EXPECT_FALSE(check["advice"].get<std::string>().empty()) << check;
            }
        }
        // Set equality catches missing or unknown names. The size check below catches a name
        // reported twice, which the set would fold into one entry.
        EXPECT_EQ(names, everyCheck);
        EXPECT_EQ(run.report["checks"].size(), everyCheck.size());
        // The exit status is 1 exactly when the report counts a failure; warnings alone give 0.
        EXPECT_EQ(run.status, run.report["failed"].get<int>() > 0 ? 1 : 0) << run.output;
    }

    void startBus() {
        // A private session bus on a socket in the temporary folder keeps the doctor and the
        // bridge off the user's own bus. --print-address=1 writes its address to standard output.
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=" + busAddress, "--print-address=1"},
            ChildProcess::Environment{}, folder.path() / "bus.log");
        // The bus is ready once it has printed its address.
        ASSERT_TRUE(bus_->waitForOutput("unix:path=", 10s)) << bus_->output();
    }

    // Stops the bus only when a test started it: SIGTERM first, then up to 5 s for it to exit.
    void TearDown() override {
        if (bus_ && bus_->running()) {
            bus_->sendSignal(SIGTERM);
            bus_->waitForExit(5s);
        }
    }

    // Set to any value, this enables the tests that need JACK.
    static bool jackAvailable() { return std::getenv("VARNELLO_TEST_JACK") != nullptr; }

    // Declared before busAddress, which is built from it. Members are initialised in declaration
    // order, so swapping the two would read an unconstructed folder.
    testing::TemporaryFolder folder;
    const std::string busAddress = "unix:path=" + (folder.path() / "bus").string();
    std::unique_ptr<ChildProcess> bus_;
    // Raised before each run to name its log file.
    int runs = 0;
};

TEST_F(DoctorProgramTest, TheLedgerInDevShmFailsOnDiskItPassesAndNothingIsChanged) {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char shm[] = "/dev/shm/varnello-doctor-XXXXXX";
    ASSERT_NE(::mkdtemp(shm), nullptr);
    const Run inRam = doctor(environment(shm));
    // Taken before removal: the doctor must leave the data home as empty as it found it.
    const bool shmLeftEmpty = std::filesystem::is_empty(shm);
    std::filesystem::remove_all(shm);
    expectWellFormed(inRam);
    // The failing ledger-storage check alone is enough for exit status 1.
    EXPECT_EQ(inRam.status, 1);
    EXPECT_EQ(inRam.result("ledger-storage"), "FAIL") << inRam.output;
    EXPECT_NE(inRam.summary("ledger-storage").find(inMemory), std::string::npos) << inRam.output;
    EXPECT_TRUE(shmLeftEmpty) << "the doctor made or left something in the data home";
    // No bridge runs here, so the bridge check warns rather than fails.
    EXPECT_EQ(inRam.result("bridge"), "WARN");
    EXPECT_NE(inRam.summary("advertisement").find("No Varnello Bridge runs"), std::string::npos);

    // On disk (beside the test, in the build tree), with a damaged preferences file and
    // a descriptor limit of 256.
    char disk[] = "varnello-doctor-XXXXXX";
    // The relative template creates the folder in the working directory. absolute() fixes its path
    // before it is handed to the child.
    ASSERT_NE(::mkdtemp(disk), nullptr);
    const auto dataHome = std::filesystem::absolute(disk);
    // A lone "{" is truncated JSON. The doctor must report it and leave the file byte for byte as
    // it was.
    testing::writeFile(folder.path() / "config" / "TessaroBridge" / "preferences.json", "{");
    const auto preferencesBefore =
        testing::readFile(folder.path() / "config" / "TessaroBridge" / "preferences.json");
    // The launcher is started by its path: no search of PATH.
    const Run onDisk = doctor(environment(dataHome), {"/usr/bin/prlimit", "--nofile=256:256"});
    const bool diskLeftEmpty = std::filesystem::is_empty(dataHome);
    std::filesystem::remove_all(dataHome);
    expectWellFormed(onDisk);
    EXPECT_EQ(onDisk.result("ledger-storage"), "PASS") << onDisk.output;
    // Only FAIL is ruled out, since the build tree's disk may earn PASS or WARN. Its summary is
    // printed for the log.
    EXPECT_NE(onDisk.result("ledger-sync"), "FAIL") << onDisk.output;
    std::printf("ledger-sync in the build tree: %s\n", onDisk.summary("ledger-sync").c_str());
    EXPECT_TRUE(diskLeftEmpty);
    EXPECT_EQ(onDisk.result("preferences"), "FAIL") << onDisk.output;
    EXPECT_NE(onDisk.summary("preferences").find("is not valid JSON"), std::string::npos);
    EXPECT_EQ(testing::readFile(folder.path() / "config" / "TessaroBridge" / "preferences.json"),
              preferencesBefore);
    // prlimit set both the soft and the hard limit to 256, and the warning must quote that number.
    EXPECT_EQ(onDisk.result("descriptor-limit"), "WARN") << onDisk.output;
    EXPECT_NE(onDisk.summary("descriptor-limit").find("only 256 descriptors"), std::string::npos);
    std::printf("doctor runs without a bridge: %lld and %lld ms\n",
                static_cast<long long>(inRam.took.count()),
                static_cast<long long>(onDisk.took.count()));
}

TEST_F(DoctorProgramTest, AHungResolverFailsItsCheckNotTheRun) {
    testing::writeFile(folder.path() / "config" / "TessaroBridge" / "preferences.json",
                       R"({"oscForwardingHost": "stage.invalid"})");
    auto withShim = environment(folder.path() / "data");
    // Any existing ASAN_OPTIONS are kept and the new option is appended after a colon. For
    // example, "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0". This lets a
    // sanitized doctor start with another library preloaded ahead of the sanitizer runtime.
    std::string asanOptions = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asanOptions += (asanOptions.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    // The shim makes the name lookup hang.
    withShim.set["LD_PRELOAD"] = VARNELLO_BLOCKING_LOOKUP_SHIM;
    withShim.set["ASAN_OPTIONS"] = asanOptions;
    const Run run = doctor(withShim);
    expectWellFormed(run);
    // The hang costs only osc-destination: the run still ends with status 1 from that single
    // failure, and preferences still passes.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.result("osc-destination"), "FAIL") << run.output;
    EXPECT_EQ(
        run.summary("osc-destination"),
        "Looking up the OSC host did not finish within 5 s: every OSC cue would wait for it.");
    EXPECT_EQ(run.result("preferences"), "PASS") << run.output;
    std::printf("doctor run with a lookup that never returns: %lld ms\n",
                static_cast<long long>(run.took.count()));
}

TEST_F(DoctorProgramTest, TheAgentAPIPortHeldByAnotherProgramOrUser) {
    {
        // Scoped so that the listener is closed before the second half starts.
        AgentPortHolder held;
        ASSERT_TRUE(held.bound()) << "127.0.0.1:54884 is taken";
        const Run run = doctor(environment(folder.path() / "data"));
        EXPECT_EQ(run.result("agent-api-port"), "FAIL") << run.output;
        // rfind(prefix, 0) == 0 tests whether the summary starts with the prefix.
        EXPECT_EQ(run.summary("agent-api-port").rfind("Another program of yours", 0), 0u)
            << run.output;
    }
    // setpriv can switch to the user nobody only as root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "another user's listener needs root to start";
    }
    // A listener of the user nobody, for at most 30 s, stopped by its pid; the system's
    // Python, which that user may run.
    ChildProcess other(
        {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
         "/usr/bin/python3", "-c",
         "import socket,time\n"
         "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "s.bind(('127.0.0.1',54884)); s.listen(1)\n"
         "print('listening', flush=True); time.sleep(30)"},
        ChildProcess::Environment{}, folder.path() / "other.log");
    // Python prints its line only after bind and listen, so the port is held once the line
    // appears.
    ASSERT_TRUE(other.waitForOutput("listening", 10s)) << other.output();
    const Run run = doctor(environment(folder.path() / "data"));
    // Killed right after the run; otherwise it would hold the port for its full 30 s.
    other.sendSignal(SIGKILL);
    other.waitForExit(5s);
    EXPECT_EQ(run.result("agent-api-port"), "FAIL") << run.output;
    EXPECT_EQ(run.summary("agent-api-port").rfind("A program of user \u2018nobody\u2019", 0), 0u)
        << run.output;
}

TEST_F(DoctorProgramTest, WithABridgeRunningAndThenWithoutAvahiDaemon) {
    if (!jackAvailable()) {
        GTEST_SKIP() << "needs a JACK server (scripts/with-test-services.sh)";
    }
    test::AvahiTestDaemon avahi;
    if (!avahi.isAvailable()) {
        GTEST_SKIP() << "needs avahi-daemon (scripts/with-test-services.sh, as root)";
    }
    startBus();
    // The test's own JACK client name serves as the MIDI destination that is present, and "Absent
    // Synth" as the one that is not.
    const auto reader = test::JackMIDIReader::open();
    ASSERT_NE(reader, nullptr);
    const std::string synth = jack_get_client_name(reader->client());
    testing::writeFile(folder.path() / "config" / "TessaroBridge" / "preferences.json",
                       nlohmann::json{{"midiDestinations", {synth, "Absent Synth"}}}.dump());
    const auto dataHome = folder.path() / "data";
    ChildProcess bridge({VARNELLO_BRIDGE_BINARY, "--headless", "--midi=jack"},
                        environment(dataHome), folder.path() / "bridge.log");
    // The ready line also carries the iPad port, which readyPort extracts.
    ASSERT_TRUE(bridge.waitForOutput(std::string(testing::readyLineStart), 20s)) << bridge.output();
    const auto port = testing::readyPort(bridge.output());

    // Advertised a moment after it is ready.
    Run run;
    // Up to 10 runs, 500 ms apart, ending at the first PASS of advertisement. The last run is
    // checked either way.
    for (int attempt = 0; attempt < 10; ++attempt) {
        run = doctor(environment(dataHome));
        if (run.result("advertisement") == "PASS") {
            break;
        }
        std::this_thread::sleep_for(500ms);
    }
    expectWellFormed(run);
    EXPECT_EQ(run.result("bridge"), "PASS") << run.output;
    EXPECT_EQ(run.result("avahi-daemon"), "PASS") << run.output;
    EXPECT_EQ(run.result("advertisement"), "PASS") << run.output;
    // The advertised port must be the one from the ready line.
    EXPECT_NE(run.summary("advertisement").find("on TCP " + std::to_string(port)),
              std::string::npos);
    EXPECT_EQ(run.result("ipad-port"), "PASS") << run.output;
    EXPECT_EQ(run.result("agent-api-port"), "PASS") << run.output;
    // The bridge itself now holds the Agent API port, which counts as a pass.
    EXPECT_EQ(run.summary("agent-api-port"),
              "This bridge serves the Agent API on 127.0.0.1:54884.");
    EXPECT_NE(run.summary("descriptor-limit").find("The running bridge may open"),
              std::string::npos);
    EXPECT_EQ(run.result("jack-server"), "PASS") << run.output;
    // One missing destination out of two is enough to fail the check.
    EXPECT_EQ(run.result("midi-destinations"), "FAIL") << run.output;
    EXPECT_EQ(
        run.summary("midi-destinations").rfind("Not present on JACK: \u2018Absent Synth\u2019:", 0),
        0u)
        << run.output;
    std::printf("doctor run beside a bridge: %lld ms\n", static_cast<long long>(run.took.count()));

    // Passing true drops --json. The report then fails to parse and only the text output is used.
    const Run lines = doctor(environment(dataHome), {}, true);
    EXPECT_NE(lines.output.find("PASS advertisement: A browse on this computer sees"),
              std::string::npos)
        << lines.output;
    std::printf("%s", lines.output.c_str());

    // Runs only when the helper can stop and start the daemon. The daemon is started again before
    // any expectation, so a failing expectation never leaves it stopped.
    if (avahi.isRestartable()) {
        ASSERT_TRUE(avahi.stop());
        const Run withoutAvahi = doctor(environment(dataHome));
        const bool restarted = avahi.start();
        EXPECT_EQ(withoutAvahi.result("avahi-daemon"), "FAIL") << withoutAvahi.output;
        EXPECT_NE(withoutAvahi.summary("avahi-daemon").find("avahi-daemon is not running"),
                  std::string::npos)
            << withoutAvahi.output;
        EXPECT_NE(withoutAvahi.check("avahi-daemon")["advice"].get<std::string>().find(
                      "sudo systemctl enable --now avahi-daemon"),
                  std::string::npos);
        EXPECT_EQ(withoutAvahi.result("advertisement"), "FAIL") << withoutAvahi.output;
        EXPECT_EQ(withoutAvahi.status, 1);
        EXPECT_TRUE(restarted);
    }
    bridge.sendSignal(SIGTERM);
    // On SIGTERM the bridge must exit with status 0 within 10 s.
    EXPECT_EQ(bridge.waitForExit(10s), 0) << bridge.output();
}

} // namespace
} // namespace varnello
