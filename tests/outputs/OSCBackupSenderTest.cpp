/*
 * Tests OSCBackupSender, which copies every cue that OSCForwarder sends to its main destination
 * onto a list of backup destinations. Each backup has its own state (resolving, sending, not
 * resolved or send failed) and its own counts of sent, failed and skipped cues. Most tests use
 * SteeredDatagramNetwork, which routes a host name to a loopback address, to "not found", or to a
 * lookup that hangs until released. One test uses ScriptedDatagramNetwork to make socket creation
 * fail. Because lookups finish on other threads, the tests poll with eventually until a backup
 * reaches a state before sending cues. State changes arrive through onStateChange and are
 * collected in StateReports, so the tests can check how often each change was reported.
 */
#include "outputs/OSCBackupSender.h"

#include "ScriptedDatagramNetwork.h"
#include "SteeredDatagramNetwork.h"
#include "UdpReceiver.h"
#include "outputs/OSCForwarder.h"
#include "protocol/TessaroBridgeWireError.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace varnello {
namespace {

using namespace std::chrono_literals;
using test::SteeredDatagramNetwork;
using test::UdpReceiver;
using Bytes = std::vector<std::uint8_t>;
using Route = SteeredDatagramNetwork::Route;

// This bounds every eventually wait; the hanging-lookup test allows twice this much for its whole
// scenario.
constexpr auto patience = 5s;

// Polls the condition every 2 ms until it holds or the deadline passes. It returns false instead
// of failing, so each caller decides whether to ASSERT or EXPECT.
template <typename Condition> bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The state reports, from whichever thread makes them.
class StateReports {
public:
    // Each report is stored under the destination's text, so of() matches destinations by their
    // printed form and returns their states in arrival order.
    void add(const OSCBackupDestination& destination, const OSCBackupState& state) {
        std::lock_guard lock(mutex_);
        reports_.emplace_back(destination.text(), state);
    }

    std::vector<OSCBackupState> of(const OSCBackupDestination& destination) const {
        std::lock_guard lock(mutex_);
        std::vector<OSCBackupState> states;
        for (const auto& [text, state] : reports_) {
            if (text == destination.text()) {
                states.push_back(state);
            }
        }
        return states;
    }

private:
    // The mutex is mutable so that the const of() can lock it while a sender thread may be calling
    // add.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, OSCBackupState>> reports_;
};

class OSCBackupSenderTest : public ::testing::Test {
protected:
    std::unique_ptr<OSCBackupSender> makeSender(OSCBackupTiming timing = {}) {
        // The sender shares the fixture's current network, so a test that replaces network must do
        // so before calling this.
        auto sender = std::make_unique<OSCBackupSender>(network, timing);
        // The callback captures this, so the fixture must outlive every report the sender makes,
        // including any from its own threads.
        sender->onStateChange = [this](const OSCBackupDestination& destination,
                                       const OSCBackupState& state) {
            reports.add(destination, state);
        };
        return sender;
    }

    static OSCBackupStatus statusOf(const OSCBackupSender& sender,
                                    const OSCBackupDestination& destination) {
        // Searches statuses() by destination equality. A missing destination records a failure and
        // returns a resolving placeholder, so the caller's later checks still run.
        for (const OSCBackupStatus& status : sender.statuses()) {
            if (status.destination == destination) {
                return status;
            }
        }
        ADD_FAILURE() << destination.text() << " is not listed";
        return {destination, OSCBackupState::resolving()};
    }

    static bool reaches(const OSCBackupSender& sender, const OSCBackupDestination& destination,
                        OSCBackupState::Case state) {
        // Only the kind is compared, so a notResolved state matches whatever host it carries.
        return eventually([&] { return statusOf(sender, destination).state.kind() == state; });
    }

    void cue(std::string_view address, OSCBackupSender& sender, std::uint16_t mainPort,
             bool enabled = true) {
        // The sender is passed to the forwarder's send, and the backups get the forwarder's
        // datagram from there; the byte-for-byte test below relies on this path.
        forwarder.send(address, {.isEnabled = enabled, .host = "127.0.0.1", .port = mainPort},
                       sender);
    }

    std::shared_ptr<SteeredDatagramNetwork> network = std::make_shared<SteeredDatagramNetwork>();
    StateReports reports;
    OSCForwarder forwarder;
};

TEST_F(OSCBackupSenderTest, DestinationsAndStatesReadAsTheOperatorSeesThem) {
    const struct {
        OSCBackupDestination destination;
        std::string text;
    } destinations[] = {
        {{"10.0.0.2", 53000}, "10.0.0.2:53000"},
        {{"::1", 9000}, "[::1]:9000"},
        {{"studio.example", 1}, "studio.example:1"},
    };
    for (const auto& c : destinations) {
        EXPECT_EQ(c.destination.text(), c.text);
    }
    const struct {
        OSCBackupState state;
        std::string text;
        bool failing;
    } states[] = {
        {OSCBackupState::resolving(), "resolving\u2026", false},
        {OSCBackupState::sending(), "sending", false},
        {OSCBackupState::notResolved("nohost.invalid"),
         "not resolved: Could not find OSC host \u2018nohost.invalid\u2019.", true},
        {OSCBackupState::sendFailed(ECONNREFUSED),
         "last send failed: Could not send the OSC message over UDP (errno 111).", true},
    };
    for (const auto& c : states) {
        EXPECT_EQ(c.state.text(), c.text);
        EXPECT_EQ(c.state.isFailing(), c.failing) << c.text;
    }
    // Two sendFailed states with different errno values compare unequal, so a new error counts as
    // a new state.
    EXPECT_NE(OSCBackupState::sendFailed(111), OSCBackupState::sendFailed(113));
}

TEST_F(OSCBackupSenderTest, MainAndEachBackupGetEveryCueOnceInOrderByteForByte) {
    // Port 0 lets the system pick a free port. The three receivers sit on different loopback
    // addresses, so a datagram cannot reach the wrong receiver.
    const UdpReceiver main("127.0.0.1", 0);
    const UdpReceiver first("127.0.0.2", 0);
    const UdpReceiver second("127.0.0.3", 0);
    const std::vector<OSCBackupDestination> destinations = {{"127.0.0.2", first.port()},
                                                            {"127.0.0.3", second.port()}};
    auto sender = makeSender();
    sender->setDestinations(destinations);
    for (const auto& destination : destinations) {
        // Cues sent before a backup reaches sending would be skipped, which would break the count
        // of 30 below.
        ASSERT_TRUE(reaches(*sender, destination, OSCBackupState::Case::sending));
    }

    std::vector<std::string> addresses;
    // i % 5 adds 0 to 4 x's to vary the padding, and every seventh address gets a two-byte
    // character. For example, i = 7 gives "/cue/7xx/é".
    for (int i = 0; i < 30; ++i) {
        addresses.push_back("/cue/" + std::to_string(i) + std::string(i % 5, 'x') +
                            (i % 7 == 0 ? "/\u00e9" : ""));
    }
    for (const auto& address : addresses) {
        cue(address, *sender, main.port());
    }
    for (const auto& address : addresses) {
        const auto atMain = main.receive();
        ASSERT_TRUE(atMain) << address;
        // The datagram is read as a C string, so the comparison stops at the first zero byte,
        // which ends the OSC address.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(atMain->data())), address);
        // Whole datagrams are compared, so the backups' padding and type tags must match the main
        // copy exactly.
        EXPECT_EQ(first.receive(), atMain) << address;
        EXPECT_EQ(second.receive(), atMain) << address;
    }

    // Forwarding off, or an address that is no address: nothing goes anywhere.
    EXPECT_THROW(cue("/cue/off", *sender, main.port(), false), OSCForwarderError);
    EXPECT_THROW(cue("no slash", *sender, main.port()), TessaroBridgeWireError);
    for (const UdpReceiver* receiver : {&main, &first, &second}) {
        // The 200 ms wait is long enough for a stray datagram from either thrown cue to arrive
        // before the test decides that none came.
        EXPECT_EQ(receiver->receive(200), std::nullopt) << "one datagram too many";
    }
    for (const auto& destination : destinations) {
        const OSCBackupStatus status = statusOf(*sender, destination);
        EXPECT_EQ(status.sentCount, 30U);
        EXPECT_EQ(status.failedCount + status.skippedCount, 0U);
        EXPECT_EQ(reports.of(destination), std::vector{OSCBackupState::sending()})
            << "reported once, not per cue";
    }
}

TEST_F(OSCBackupSenderTest, BackupWithoutAnAddressIsSkippedWhileTheOthersServe) {
    const UdpReceiver main("127.0.0.1", 0);
    const UdpReceiver other("127.0.0.2", 0);
    const OSCBackupDestination served{"127.0.0.2", other.port()};
    const OSCBackupDestination unknown{"nohost.invalid", 9000};
    // With the route set to notFound before the sender starts, the very first lookup fails.
    network->route(unknown.host, Route::notFound());
    auto sender = makeSender();
    sender->setDestinations(std::vector{unknown, served});
    ASSERT_TRUE(reaches(*sender, unknown, OSCBackupState::Case::notResolved));
    ASSERT_TRUE(reaches(*sender, served, OSCBackupState::Case::sending));

    for (int i = 0; i < 10; ++i) {
        cue("/cue/" + std::to_string(i), *sender, main.port());
    }
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(main.receive()) << i;
        ASSERT_TRUE(other.receive()) << i;
    }
    const OSCBackupStatus status = statusOf(*sender, unknown);
    EXPECT_EQ(status.state.text(),
              "not resolved: Could not find OSC host \u2018nohost.invalid\u2019.");
    // Each of the 10 cues counts as skipped, because the backup has no address to send to.
    EXPECT_EQ(status.skippedCount, 10U);
    EXPECT_EQ(status.sentCount, 0U);
    // Ten skipped cues still produce a single notResolved report, the same as a failing state that
    // does not change.
    EXPECT_EQ(reports.of(unknown), std::vector{OSCBackupState::notResolved(unknown.host)});
    EXPECT_EQ(statusOf(*sender, served).sentCount, 10U);
}

TEST_F(OSCBackupSenderTest, HangingLookupHoldsNeitherTheCuesNorTheStop) {
    const UdpReceiver main("127.0.0.1", 0);
    const UdpReceiver other("127.0.0.2", 0);
    const OSCBackupDestination served{"127.0.0.2", other.port()};
    const OSCBackupDestination hanging{"hang.invalid", 9000};
    // This lookup blocks until releaseHangs is called, so the backup stays in resolving.
    network->route(hanging.host, Route::hang());
    // On a thread of its own, the sender's owner: should anything wait for the
    // lookup after all, the test fails rather than hangs.
    auto scenario = std::async(std::launch::async, [&] {
        auto sender = makeSender();
        sender->setDestinations(std::vector{hanging, served});
        ASSERT_TRUE(reaches(*sender, served, OSCBackupState::Case::sending));
        // The test waits until the lookup has actually started, so that all ten cues are sent
        // while it hangs.
        ASSERT_TRUE(eventually([&] { return network->lookups(hanging.host) == 1; }));
        for (int i = 0; i < 10; ++i) {
            cue("/cue/" + std::to_string(i), *sender, main.port());
            ASSERT_TRUE(main.receive()) << i;
            ASSERT_TRUE(other.receive()) << i;
        }
        const OSCBackupStatus status = statusOf(*sender, hanging);
        // The backup stays in resolving for the whole scenario, and its cues are skipped rather
        // than queued.
        EXPECT_EQ(status.state, OSCBackupState::resolving());
        EXPECT_EQ(status.skippedCount, 10U);
    });
    // A null shared_ptr with a custom deleter calls releaseHangs when it leaves scope, even if an
    // ASSERT below returns early, so the blocked lookup thread is never left hanging.
    const std::shared_ptr<void> release(nullptr, [this](void*) { network->releaseHangs(); });
    // The sender is destroyed inside the scenario while its lookup still hangs. If that
    // destruction waited for the lookup, the future would not become ready in time.
    ASSERT_EQ(scenario.wait_for(patience * 2), std::future_status::ready)
        << "the cues or the stop waited for the lookup";
    // get() passes on any exception thrown inside the scenario to this thread.
    scenario.get();
    // The thread let go of ends by itself once its lookup returns.
    network->releaseHangs();
    // This is polled because the network reference is dropped on the lookup thread, after the
    // release.
    EXPECT_TRUE(eventually([&] { return network.use_count() == 1; }));
    EXPECT_TRUE(reports.of(hanging).empty()) << "no report after the stop";
}

TEST_F(OSCBackupSenderTest, RefusingBackupIsReportedOnceAndAgainWhenItListens) {
    const UdpReceiver main("127.0.0.1", 0);
    // The temporary receiver is destroyed at the end of this statement, leaving a port that was
    // just free and that nothing listens on.
    const std::uint16_t freePort = UdpReceiver("127.0.0.1", 0).port();
    const OSCBackupDestination refusing{"127.0.0.1", freePort};
    auto sender = makeSender();
    sender->setDestinations(std::vector{refusing});
    ASSERT_TRUE(reaches(*sender, refusing, OSCBackupState::Case::sending));

    // The port unreachable report comes back after the datagram; a later send reads it.
    int cues = 0;
    // Early sends report success because the refusal arrives later. The loop sends up to 20 cues
    // and stops once the state shows sendFailed, and cues records how many it sent.
    while (cues < 20 &&
           statusOf(*sender, refusing).state.kind() != OSCBackupState::Case::sendFailed) {
        cue("/cue/" + std::to_string(cues++), *sender, main.port());
    }
    for (int i = 0; i < 5; ++i) {
        cue("/more/" + std::to_string(i), *sender, main.port());
    }
    // Every cue also reached main, so a failing backup never holds back the main destination.
    for (int i = 0; i < cues + 5; ++i) {
        ASSERT_TRUE(main.receive()) << "the main destination missed cue " << i;
    }
    EXPECT_EQ(statusOf(*sender, refusing).state.text(),
              "last send failed: Could not send the OSC message over UDP (errno 111).");
    // Many failed cues yield a single sendFailed report, because only changes of state are
    // reported.
    EXPECT_EQ(reports.of(refusing),
              (std::vector{OSCBackupState::sending(), OSCBackupState::sendFailed(ECONNREFUSED)}));

    // Its program is back: the next cue reaches it although the socket still holds
    // the refusal of the one before, and the cue after that shows it sending.
    const UdpReceiver back("127.0.0.1", freePort);
    cue("/back/1", *sender, main.port());
    cue("/back/2", *sender, main.port());
    // The string is taken by value from the initializer list of C strings; the loop also checks
    // arrival order at the restored backup.
    for (const std::string address : {"/back/1", "/back/2"}) {
        const auto datagram = back.receive();
        ASSERT_TRUE(datagram) << address;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(datagram->data())), address);
    }
    EXPECT_EQ(reports.of(refusing),
              (std::vector{OSCBackupState::sending(), OSCBackupState::sendFailed(ECONNREFUSED),
                           OSCBackupState::sending()}));
}

TEST_F(OSCBackupSenderTest, LookupsFollowAHostThatMoves) {
    const struct {
        const char* name;
        OSCBackupTiming timing;
        bool oldAddressRefuses; // else only time tells
    } cases[] = {
        {"after a failed send", {.refreshInterval = 1h, .retryGap = 10ms}, true},
        {"every refresh interval", {.refreshInterval = 20ms, .retryGap = 10ms}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh network for each case restarts the lookup counts and forgets earlier routes; it
        // is made before makeSender so the sender holds this one.
        network = std::make_shared<SteeredDatagramNetwork>();
        const UdpReceiver main("127.0.0.1", 0);
        auto before = std::make_unique<UdpReceiver>("127.0.0.2", 0);
        const UdpReceiver after("127.0.0.3", 0);
        const OSCBackupDestination moving{"backup.example", 53000};
        network->route(moving.host, Route::to("127.0.0.2", before->port()));
        auto sender = makeSender(c.timing);
        sender->setDestinations(std::vector{moving});
        ASSERT_TRUE(reaches(*sender, moving, OSCBackupState::Case::sending));
        cue("/before", *sender, main.port());
        ASSERT_TRUE(before->receive());

        network->route(moving.host, Route::to("127.0.0.3", after.port()));
        if (c.oldAddressRefuses) {
            before.reset();
        }
        bool arrived = false;
        // Up to 100 cues with a 20 ms wait each gives the move about two seconds to show.
        for (int i = 0; i < 100 && !arrived; ++i) {
            cue("/after", *sender, main.port());
            arrived = after.receive(20).has_value();
        }
        EXPECT_TRUE(arrived) << "the new address never got a cue";
        if (c.oldAddressRefuses) {
            // The limit of three allows the first lookup and a few repeats after failures, but not
            // one lookup per cue.
            EXPECT_LE(network->lookups(moving.host), 3) << "looked up at every cue";
        }
    }
}

TEST_F(OSCBackupSenderTest, ChangingTheListKeepsTheBackupsThatStay) {
    const UdpReceiver main("127.0.0.1", 0);
    const UdpReceiver leaving("127.0.0.2", 0);
    const UdpReceiver staying("127.0.0.3", 0);
    // This receiver shares the main destination's host and differs only in port, so destinations
    // are told apart by host and port together.
    const UdpReceiver joining("127.0.0.1", 0);
    const OSCBackupDestination a{"127.0.0.2", leaving.port()};
    const OSCBackupDestination b{"127.0.0.3", staying.port()};
    const OSCBackupDestination c{"127.0.0.1", joining.port()};
    auto sender = makeSender();
    sender->setDestinations(std::vector{a, b});
    ASSERT_TRUE(reaches(*sender, a, OSCBackupState::Case::sending));
    ASSERT_TRUE(reaches(*sender, b, OSCBackupState::Case::sending));
    for (int i = 0; i < 3; ++i) {
        cue("/first", *sender, main.port());
    }

    // Listing b twice adds it once. a is removed, so the two cues sent after this reach only b and
    // c.
    sender->setDestinations(std::vector{b, c, b});
    ASSERT_TRUE(reaches(*sender, c, OSCBackupState::Case::sending));
    for (int i = 0; i < 2; ++i) {
        cue("/second", *sender, main.port());
    }
    const auto statuses = sender->statuses();
    ASSERT_EQ(statuses.size(), 2U) << "a repeated destination is listed once";
    EXPECT_EQ(statuses[0].destination, b);
    // Three cues before the change and two after make 5, so b's entry survived the change.
    EXPECT_EQ(statuses[0].sentCount, 5U) << "the backup that stayed kept its counts";
    EXPECT_EQ(statuses[1].destination, c);
    EXPECT_EQ(statuses[1].sentCount, 2U);
    EXPECT_EQ(network->lookups(b.host), 1) << "the backup that stayed was looked up again";
    int atLeaving = 0;
    // The receiver is drained with 100 ms waits; a is expected to hold only the three cues sent
    // before it was removed.
    while (leaving.receive(100)) {
        ++atLeaving;
    }
    EXPECT_EQ(atLeaving, 3);
}

TEST_F(OSCBackupSenderTest, AddressesThatTakeNoSocketShowTheErrorAndSkipCues) {
    auto state = std::make_shared<test::ScriptedNetworkState>();
    // Each scripted entry fails socket creation with its own errno; the status keeps the second
    // one.
    state->entries = {{.socketError = EAFNOSUPPORT}, {.socketError = ENETUNREACH}};
    // This sender is built directly rather than through makeSender, so no reports are collected
    // and the default timing applies.
    OSCBackupSender sender(std::make_shared<test::ScriptedDatagramNetwork>(state));
    const OSCBackupDestination unreachable{"stage.example", 53000};
    sender.setDestinations(std::vector{unreachable});
    ASSERT_TRUE(reaches(sender, unreachable, OSCBackupState::Case::sendFailed));
    // The bytes are "/ab" with one zero byte, then an empty type tag, each padded to four bytes,
    // passed straight to the sender without a forwarder.
    sender.send(Bytes{'/', 'a', 'b', 0, ',', 0, 0, 0});
    const OSCBackupStatus status = statusOf(sender, unreachable);
    EXPECT_EQ(status.state, OSCBackupState::sendFailed(ENETUNREACH)) << "the last error";
    EXPECT_EQ(status.skippedCount, 1U);
    EXPECT_TRUE(state->sent.empty());
}

} // namespace
} // namespace varnello
