// The desktop is told when iPads can no longer reach the listener and when they can
// again: once each, through the coordinator's snapshots of a server on a fake
// transport.

#include "../bridge/BridgeCoordinatorTestSupport.h"
#include "app/AppDelegate.h"
#include "app/NetworkAddresses.h"

#include <gtest/gtest.h>

namespace varnello {
namespace {

// Keeps only the last menu shown and every list of addresses, which are the two things these tests
// read.
class SilentFrontEnd final : public StatusMenuFrontEnd {
public:
    void becomeBackgroundApplication() override {}
    void configureStatusItem() override {}
    void showMenu(const TrayMenuModel& menu) override { shown = menu; }
    void showAddresses(const std::vector<std::string>& addresses) override {
        shownAddresses.push_back(addresses);
    }
    std::optional<OSCSettingsForm> runOSCSettingsDialog(const OSCSettingsForm&) override {
        return std::nullopt;
    }
    void showError(const std::string&) override {}
    void copyPlainText(const std::string&) override {}
    void terminate() override {}

    TrayMenuModel shown;
    std::vector<std::vector<std::string>> shownAddresses;
};

// Stores each notification as summary, colon, body, so a test can compare one string per notice.
class NotesNotifier final : public DesktopNotifier {
public:
    void notify(const std::string& summary, const std::string& body) override {
        notes.push_back(summary + ": " + body);
    }
    std::vector<std::string> notes;
};

class ListenerNoticeTest : public testing::CoordinatorFixture {
protected:
    // Starts the delegate with the fixture's preferences and a coordinator built by the fixture.
    // It then runs the due main-thread work so the first snapshot reaches the menu.
    std::shared_ptr<AppDelegate> launch() {
        auto delegate = std::make_shared<AppDelegate>(
            Logger(logSink, "lifecycle"), frontEnd, [this] { return preferences; },
            [this](std::shared_ptr<BridgePreferences>) { return makeCoordinator(); }, &notifier);
        delegate->applicationDidFinishLaunching();
        main.runDue();
        return delegate;
    }

    // Drives the first fake listener into a state. Port 40123 is set first so that the ready
    // notice and the address lines can name it. Every state other than ready carries a
    // network-unreachable error.
    void listenerReports(TcpListener::State state) {
        auto listener = transport->listeners.at(0);
        listener->boundPort = 40123;
        if (state == TcpListener::State::ready) {
            listener->report(state);
        } else {
            listener->report(state, TransportError(101, "Network is unreachable"));
        }
        main.runDue();
    }

    SilentFrontEnd frontEnd;
    NotesNotifier notifier;
};

// After an initial ready, walks through waiting, waiting, ready, ready, waiting. Only a change in
// reachability yields a notice; the first ready after launch yields none.
TEST_F(ListenerNoticeTest, TroubleAndReturnAreToldOnceEach) {
    auto delegate = launch();
    listenerReports(TcpListener::State::ready);
    EXPECT_TRUE(notifier.notes.empty());

    const struct {
        TcpListener::State state;
        std::vector<std::string> notes;
    } steps[] = {
        {TcpListener::State::waiting,
         {"iPads cannot reach Varnello Bridge: Waiting for network: Network is unreachable"}},
        {TcpListener::State::waiting, {}},
        {TcpListener::State::ready,
         {"Varnello Bridge is reachable again: Beschikbaar via wifi (TCP 40123)"}},
        {TcpListener::State::ready, {}},
        {TcpListener::State::waiting,
         {"iPads cannot reach Varnello Bridge: Waiting for network: Network is unreachable"}},
    };
    for (const auto& step : steps) {
        notifier.notes.clear();
        listenerReports(step.state);
        // The menu's second entry is printed on failure to show the status line.
        EXPECT_EQ(notifier.notes, step.notes) << frontEnd.shown.at(1).title;
    }
    delegate->applicationWillTerminate();
}

// Launch shows one empty address list. Ready adds a list only if this machine has reachable
// addresses. A refresh and rebuild with nothing new add none, and waiting shows an empty list
// again.
TEST_F(ListenerNoticeTest, TheAddressesToTypeAreShownWhileIPadsCanConnectAndOnlyWhenNew) {
    auto delegate = launch();
    EXPECT_EQ(frontEnd.shownAddresses, (std::vector<std::vector<std::string>>{{}}));
    listenerReports(TcpListener::State::ready);
    // The expectation comes from this machine's own interfaces, so the counts below depend on
    // whether any of them is reachable.
    const auto expected = addressesToType(reachableAddresses(), 40123);
    ASSERT_EQ(frontEnd.shownAddresses.size(), expected.empty() ? 1u : 2u);
    EXPECT_EQ(frontEnd.shownAddresses.back(), expected);
    delegate->refreshAddresses();
    delegate->rebuildMenu();
    EXPECT_EQ(frontEnd.shownAddresses.size(), expected.empty() ? 1u : 2u) << "nothing new";
    listenerReports(TcpListener::State::waiting);
    EXPECT_EQ(frontEnd.shownAddresses.back(), std::vector<std::string>{});
    delegate->applicationWillTerminate();
}

// Regression: a preferences file that was not JSON dropped the iPad port with only a
// log line to say so.
TEST_F(ListenerNoticeTest, ADamagedPreferencesFileIsShownAndToldWithThePortInUse) {
    // A truncated JSON object: the store falls back to defaults, and the damage line names a port
    // chosen by the system.
    const auto file = folder.path() / "config" / "preferences.json";
    testing::writeFile(file, R"({"iPadPort": 61885,)");
    auto delegate = launch();
    EXPECT_EQ(frontEnd.shown.at(2).title,
              "Preferences file damaged: using defaults; iPad port chosen by the system");
    EXPECT_TRUE(notifier.notes.empty()) << "told once the port in use is known";

    listenerReports(TcpListener::State::ready);
    const std::string line =
        "Preferences file damaged: using defaults; iPad port 40123 chosen by the system";
    EXPECT_EQ(frontEnd.shown.at(2).title, line);
    ASSERT_EQ(notifier.notes.size(), 1u);
    EXPECT_EQ(notifier.notes[0], "Varnello Bridge preferences file damaged: " + line +
                                     "\nThe preferences file \u2018" + file.string() +
                                     "\u2019 is not valid JSON; the defaults apply.");
    listenerReports(TcpListener::State::waiting);
    listenerReports(TcpListener::State::ready);
    // Three notices: the damage notice from the first ready, then one each for waiting and for the
    // return to ready.
    EXPECT_EQ(notifier.notes.size(), 3u) << "the listener's two, no second damage notice";

    // Mended by hand: the line goes at the next rebuild.
    testing::writeFile(file, R"({"oscForwardingPort": 9000})");
    delegate->rebuildMenu();
    // Once the file holds valid JSON, the entry goes back to the connected-count line.
    EXPECT_EQ(frontEnd.shown.at(2).title, "0 iPads connected");
    delegate->applicationWillTerminate();
}

} // namespace
} // namespace varnello
