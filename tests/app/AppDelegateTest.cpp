/*
 * Tests the application delegate against a recording front end and notifier. Covered are launch
 * order, the menu it builds, the OSC toggle and dialog, the clipboard copy, start-up failures,
 * ledger-fill warnings, listener notices and cue lists. Most tests use a real coordinator over a
 * real ledger and preferences file in a temporary folder, with a manual executor as the main
 * thread. Each test therefore calls runDue or advance to let posted work happen before it checks.
 */
#include "app/AppDelegate.h"

#include "../bridge/BridgeCoordinatorTestSupport.h"
#include "bridge/BridgeCoordinator.h"
#include "core/JsonFilePreferenceStore.h"
#include "ledger/CommandLedger.h"
#include "ledger/CommandLedgerError.h"
#include "ledger/CommandLedgerLockError.h"
#include "ledger/PosixLedgerFileSystem.h"
#include "outputs/FakeMIDISystem.h"
#include "outputs/SystemDatagramNetwork.h"
#include "support/ManualExecutor.h"
#include "support/RecordingLogSink.h"
#include "support/TemporaryFolder.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>

namespace varnello {
namespace {

// Records what the application asked of its front end; answers the OSC dialog
// from a script.
class RecordingFrontEnd final : public StatusMenuFrontEnd {
public:
    // Each front-end call appends a tag to calls, so tests can check both which calls happened and
    // in what order.
    void becomeBackgroundApplication() override { calls.push_back("background"); }
    void configureStatusItem() override { calls.push_back("statusItem"); }
    void showMenu(const TrayMenuModel& menu) override {
        calls.push_back("menu");
        menus.push_back(menu);
    }
    std::optional<OSCSettingsForm> runOSCSettingsDialog(const OSCSettingsForm& form) override {
        calls.push_back("dialog");
        shownForms.push_back(form);
        // Takes the next scripted answer, so a test that opens the dialog must push an answer
        // first; front() on an empty deque is undefined behaviour.
        auto answer = dialogAnswers.front();
        dialogAnswers.pop_front();
        return answer;
    }
    void showError(const std::string& message) override {
        calls.push_back("error");
        errors.push_back(message);
    }
    void copyPlainText(const std::string& text) override {
        calls.push_back("copy");
        clipboard.push_back(text);
    }
    void terminate() override { calls.push_back("terminate"); }
    bool showsRecentCues() const override { return cues; }
    void showRecentCues(const std::deque<CueLine>& newestFirst) override {
        cueLists.push_back(newestFirst);
    }

    // Whether it shows cues, as the tray does; the service does not.
    bool cues = false;
    std::vector<std::deque<CueLine>> cueLists;
    std::vector<std::string> calls;
    std::vector<TrayMenuModel> menus;
    std::deque<std::optional<OSCSettingsForm>> dialogAnswers;
    std::vector<OSCSettingsForm> shownForms;
    std::vector<std::string> errors;
    std::vector<std::string> clipboard;
};

class RecordingNotifier final : public DesktopNotifier {
public:
    void notify(const std::string& summary, const std::string& body) override {
        shown.push_back(summary + ": " + body);
    }
    std::vector<std::string> shown;
};

// A 64-character identifier made of 'a' repeated, with its first eight characters replaced, so a
// copy can be checked for exact text and length.
const BridgeIdentity identity{std::string(64, 'a').replace(0, 8, "0123abcd"), "Studio"};

class AppDelegateTest : public ::testing::Test {
protected:
    std::shared_ptr<AppDelegate> makeDelegate(AppDelegate::CoordinatorFactory factory) {
        // Each call records 'preferences' and builds fresh preferences over the JSON file,
        // collecting the store's problem messages.
        auto makePreferences = [this] {
            calls().push_back("preferences");
            return std::make_shared<BridgePreferences>(std::make_unique<JsonFilePreferenceStore>(
                preferencesFile,
                [this](const std::string& message) { preferenceProblems.push_back(message); }));
        };
        return std::make_shared<AppDelegate>(Logger(logSink, "lifecycle"), frontEnd,
                                             makePreferences, std::move(factory), &notifier);
    }

    // A real coordinator over a real ledger in the temporary folder; its server
    // cannot be created here, so it reports a network error instead of listening.
    AppDelegate::CoordinatorFactory realCoordinator() {
        // Every call builds a new coordinator, so a second delegate in one test reopens the same
        // ledger file.
        return [this](std::shared_ptr<BridgePreferences> preferences) {
            calls().push_back("coordinator");
            auto transport = std::make_unique<testing::FakeTcpTransport>(mainExecutor);
            // Set so that creating the server fails with this error; the launch test expects its
            // text on the menu's second line.
            transport->failingCreation = 0;
            transport->creationError = TransportError(100, "no network here");
            return BridgeCoordinator::create(
                std::move(preferences),
                BridgeParts{
                    mainExecutor, logSink, nullptr, std::nullopt, identity,
                    std::make_unique<OSCForwarder>(),
                    std::make_unique<OSCBackupSender>(std::make_shared<SystemDatagramNetwork>()),
                    std::make_unique<VirtualMIDISource>(
                        std::make_unique<test::FakeMIDISystem>(midiState), 1),
                    nullptr,
                    std::make_unique<CommandLedger>(
                        ledgerFile, std::make_shared<PosixLedgerFileSystem>(),
                        CommandLedger::standardMaximumEntries,
                        CommandLedger::standardTombstoneBitCount,
                        CommandLedger::standardTombstoneHashCount, ledgerMaximumInsertions),
                    std::make_unique<testing::ManualServerQueue>(mainExecutor, queueStops),
                    std::make_unique<testing::ManualServerQueue>(mainExecutor, openerStops),
                    std::move(transport), nullptr,
                    std::make_unique<BonjourPublisher>(
                        mainExecutor, nullptr,
                        std::make_unique<testing::PortRecordingRegistrar>(
                            std::make_shared<std::vector<std::uint16_t>>()))});
        };
    }

    std::vector<std::string>& calls() { return frontEnd.calls; }

    // Keeps only lifecycle-category records, in the 'level text' form that the launch tests
    // compare.
    std::vector<std::string> lifecycleLines() const {
        std::vector<std::string> lines;
        for (const LogRecord& record : logSink->records()) {
            if (record.category == "lifecycle") {
                lines.push_back(std::string(logLevelName(record.level)) + " " + record.text);
            }
        }
        return lines;
    }

    // Found by its action: the MIDI lines and a damaged preferences file's line come
    // before it.
    const MenuEntry& oscEntry() const {
        // Reads the last menu the front end was shown, not the delegate's current model.
        const TrayMenuModel& menu = frontEnd.menus.back();
        const auto entry = std::find_if(menu.begin(), menu.end(), [](const MenuEntry& candidate) {
            return candidate.action == MenuAction::toggleOSC;
        });
        // Falls back to the first entry when there is no OSC entry, so an assertion on it fails
        // instead of reading past the end.
        return entry != menu.end() ? *entry : menu.at(0);
    }

    std::optional<nlohmann::json> storedPreferences() const {
        // A missing file means nothing was ever saved; tests use this to prove that cancel and
        // refusal store nothing.
        if (!std::filesystem::exists(preferencesFile)) {
            return std::nullopt;
        }
        return nlohmann::json::parse(testing::readFile(preferencesFile));
    }

    // Everything the tests write lives under this folder.
    testing::TemporaryFolder folder;
    std::filesystem::path preferencesFile =
        folder.path() / "config" / "TessaroBridge" / "preferences.json";
    // The real coordinator's ledger file, which persists across delegates within one test.
    std::filesystem::path ledgerFile = folder.path() / "data" / "command-ledger.json";
    std::shared_ptr<RecordingLogSink> logSink = std::make_shared<RecordingLogSink>();
    std::shared_ptr<test::FakeMIDIState> midiState = std::make_shared<test::FakeMIDIState>();
    std::int64_t ledgerMaximumInsertions = CommandLedger::standardTombstoneMaximumInsertions;
    ManualExecutor mainExecutor;
    int queueStops = 0;
    int openerStops = 0;
    RecordingFrontEnd frontEnd;
    RecordingNotifier notifier;
    std::vector<std::string> preferenceProblems;
};

TEST_F(AppDelegateTest, LaunchRunsInOrderAndShowsTheRunningMenu) {
    auto delegate = makeDelegate(realCoordinator());
    delegate->applicationDidFinishLaunching();
    mainExecutor.runDue();

    // At least the four ordered calls plus one menu; calls in between are not checked.
    ASSERT_GE(calls().size(), 5u);
    EXPECT_EQ(std::vector(calls().begin(), calls().begin() + 4),
              (std::vector<std::string>{"background", "statusItem", "preferences", "coordinator"}));
    EXPECT_EQ(calls().back(), "menu");
    const auto lines = lifecycleLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "info Varnello Bridge start");
    EXPECT_EQ(lines[1], "info Bridge-coordinator gereed: " + identity.id);
    ASSERT_NE(delegate->coordinator(), nullptr);
    EXPECT_EQ(frontEnd.menus.back(), delegate->menuModel());
    // Twelve entries, with the status line second: the failed server creation shows as a network
    // error, and the count line shows none connected.
    EXPECT_EQ(frontEnd.menus.back().size(), 12u);
    EXPECT_EQ(frontEnd.menus.back()[1].title, "Network error: no network here");
    EXPECT_EQ(frontEnd.menus.back()[2].title, "0 iPads connected");
}

TEST_F(AppDelegateTest, FailedStartUpShowsTheReducedMenuAndStaysAlive) {
    auto delegate =
        makeDelegate([](std::shared_ptr<BridgePreferences>) -> std::shared_ptr<BridgeCoordinator> {
            throw CommandLedgerLockError::alreadyInUse();
        });
    delegate->applicationDidFinishLaunching();

    // The expected text comes from a fresh error of the same case, since describe makes the same
    // message from the same code and values.
    const std::string reason(CommandLedgerLockError::alreadyInUse().what());
    EXPECT_EQ(
        frontEnd.menus.back(),
        (TrayMenuModel{
            MenuEntry::information("Varnello Bridge"),
            MenuEntry::information("Startup error: " + reason), MenuEntry::separator(),
            MenuEntry::command("Stop Varnello Bridge", MenuAction::quitApplication, "Ctrl+Q")}));
    EXPECT_EQ(lifecycleLines(),
              (std::vector<std::string>{"info Varnello Bridge start",
                                        "error Could not start Bridge: " + reason}));
    EXPECT_EQ(delegate->launchError(), reason);

    // The three bridge actions do nothing without a coordinator; quitting still works.
    const std::size_t before = calls().size();
    for (const MenuAction action :
         {MenuAction::toggleOSC, MenuAction::configureOSC, MenuAction::copyBridgeIdentifier}) {
        delegate->perform(action);
    }
    // No front-end call at all: no error dialog and no menu rebuild.
    EXPECT_EQ(calls().size(), before);
    // Nothing was saved, so none of these actions reached the preferences.
    EXPECT_FALSE(storedPreferences().has_value());
    delegate->perform(MenuAction::quitApplication);
    EXPECT_EQ(calls().back(), "terminate");
    delegate->applicationWillTerminate();
}

TEST_F(AppDelegateTest, ToggleRemovesTheCheckMarkAndStoresFalse) {
    auto delegate = makeDelegate(realCoordinator());
    delegate->applicationDidFinishLaunching();
    mainExecutor.runDue();
    EXPECT_EQ(oscEntry().title, "OSC to 127.0.0.1:9000");
    EXPECT_EQ(oscEntry().checkMark, MenuEntry::CheckMark::on);

    const std::size_t menusBefore = frontEnd.menus.size();
    delegate->perform(MenuAction::toggleOSC);
    // Each toggle rebuilds the menu at once, without waiting for a posted snapshot.
    EXPECT_GT(frontEnd.menus.size(), menusBefore);
    EXPECT_EQ(oscEntry().checkMark, MenuEntry::CheckMark::off);
    // The saved file holds the flag as a JSON boolean.
    EXPECT_EQ((*storedPreferences())["oscForwardingEnabled"], false);

    delegate->perform(MenuAction::toggleOSC);
    EXPECT_EQ(oscEntry().checkMark, MenuEntry::CheckMark::on);
    EXPECT_EQ((*storedPreferences())["oscForwardingEnabled"], true);
}

TEST_F(AppDelegateTest, SavedDestinationShowsInTheMenuAtOnce) {
    auto delegate = makeDelegate(realCoordinator());
    delegate->applicationDidFinishLaunching();
    mainExecutor.runDue();
    // The script answers the next dialog with a new host and port, both as typed text.
    frontEnd.dialogAnswers.push_back(OSCSettingsForm{"10.0.0.7", "53000"});

    delegate->perform(MenuAction::configureOSC);

    ASSERT_EQ(frontEnd.shownForms.size(), 1u);
    // The dialog is prefilled with the current destination.
    EXPECT_EQ(frontEnd.shownForms[0].hostText, "127.0.0.1");
    EXPECT_EQ(frontEnd.shownForms[0].portText, "9000");
    // Nothing else ran in between: the new destination shows without another event.
    EXPECT_EQ(mainExecutor.pendingCount(), 0u);
    EXPECT_EQ(oscEntry().title, "OSC to 10.0.0.7:53000");
    const auto stored = *storedPreferences();
    EXPECT_EQ(stored["oscForwardingHost"], "10.0.0.7");
    EXPECT_EQ(stored["oscForwardingPort"], 53000);
}

TEST_F(AppDelegateTest, CancelStoresNothingEvenWhenFieldsChanged) {
    auto delegate = makeDelegate(realCoordinator());
    delegate->applicationDidFinishLaunching();
    mainExecutor.runDue();
    const auto menus = frontEnd.menus.size();
    // nullopt stands for the user pressing cancel.
    frontEnd.dialogAnswers.push_back(std::nullopt);

    delegate->perform(MenuAction::configureOSC);

    EXPECT_EQ(frontEnd.shownForms.size(), 1u);
    EXPECT_FALSE(storedPreferences().has_value());
    // No new menu and no error: cancel is silent.
    EXPECT_EQ(frontEnd.menus.size(), menus);
    EXPECT_TRUE(frontEnd.errors.empty());
}

TEST_F(AppDelegateTest, RefusedInputShowsTheErrorOnceAndStoresNothing) {
    const struct {
        OSCSettingsForm answer;
        const char* error;
    } cases[] = {
        {{"127.0.0.1", "nine thousand"}, "The UDP port must be between 1 and 65535."},
        {{"   ", "9000"}, "Enter a valid host name or IP address."},
    };
    auto delegate = makeDelegate(realCoordinator());
    delegate->applicationDidFinishLaunching();
    mainExecutor.runDue();
    for (const auto& c : cases) {
        // Cleared for each case, so the exact calls made for this one dialog can be compared.
        frontEnd.calls.clear();
        frontEnd.dialogAnswers.push_back(c.answer);
        delegate->perform(MenuAction::configureOSC);
        // One dialog, one alert, no second dialog and no menu change.
        EXPECT_EQ(calls(), (std::vector<std::string>{"dialog", "error"}));
        EXPECT_EQ(frontEnd.errors.back(), c.error);
    }
    // After both refusals the defaults still hold: no file, and the menu unchanged.
    EXPECT_FALSE(storedPreferences().has_value());
    EXPECT_EQ(oscEntry().title, "OSC to 127.0.0.1:9000");
}

// A preferences folder that cannot be written used to end the program with an
// uncaught exception from a menu item; the user now sees why nothing changed.
TEST_F(AppDelegateTest, PreferencesThatCannotBeSavedAreReportedNotFatal) {
    // A file sits where the preferences folder should be, so creating the folder fails with
    // ENOTDIR.
    testing::writeFile(preferencesFile.parent_path(), "not a folder");
    auto delegate = makeDelegate(realCoordinator());
    delegate->applicationDidFinishLaunching();
    mainExecutor.runDue();
    // The expected alert text, built from the same error case and errno.
    const std::string saveFailed = BridgePreferencesError::saveFailed(ENOTDIR).message();

    delegate->perform(MenuAction::toggleOSC);
    ASSERT_EQ(frontEnd.errors.size(), 1u);
    EXPECT_EQ(frontEnd.errors[0], saveFailed);
    // The check mark stays on: a failed save leaves the setting as it was.
    EXPECT_EQ(oscEntry().checkMark, MenuEntry::CheckMark::on);

    frontEnd.dialogAnswers.push_back(OSCSettingsForm{"10.0.0.7", "53000"});
    delegate->perform(MenuAction::configureOSC);
    ASSERT_EQ(frontEnd.errors.size(), 2u);
    EXPECT_EQ(frontEnd.errors[1], saveFailed);
    // Likewise, the dialog's new destination is not applied when it cannot be saved.
    EXPECT_EQ(oscEntry().title, "OSC to 127.0.0.1:9000");
}

TEST_F(AppDelegateTest, CopyPutsExactlyTheIdentifierOnTheClipboard) {
    auto delegate = makeDelegate(realCoordinator());
    delegate->applicationDidFinishLaunching();
    // No runDue first: the identifier can be copied as soon as launch returns.
    delegate->perform(MenuAction::copyBridgeIdentifier);
    ASSERT_EQ(frontEnd.clipboard.size(), 1u);
    EXPECT_EQ(frontEnd.clipboard[0], identity.id);
    // Sixty-four characters: the whole identifier, with nothing trimmed or added.
    EXPECT_EQ(frontEnd.clipboard[0].size(), 64u);
}

TEST_F(AppDelegateTest, SnapshotsRebuildTheMenuUntilTheDelegateIsGone) {
    auto delegate = makeDelegate(realCoordinator());
    delegate->applicationDidFinishLaunching();
    mainExecutor.runDue();
    // Held apart from the delegate, so the coordinator outlives the reset below.
    auto coordinator = delegate->coordinator();
    const std::size_t menus = frontEnd.menus.size();

    coordinator->publishSnapshot();
    // One snapshot rebuilds the menu exactly once.
    EXPECT_EQ(frontEnd.menus.size(), menus + 1);

    // Once the delegate is gone, a snapshot no longer reaches the front end, which shows the
    // coordinator does not keep the delegate alive.
    delegate.reset();
    coordinator->publishSnapshot();
    EXPECT_EQ(frontEnd.menus.size(), menus + 1);
}

TEST_F(AppDelegateTest, QuitAsksTheFrontEndToEndTheEventLoop) {
    auto delegate = makeDelegate(realCoordinator());
    delegate->applicationDidFinishLaunching();
    // Quit only asks the front end to terminate; the test calls applicationWillTerminate itself,
    // as the event loop would.
    delegate->perform(MenuAction::quitApplication);
    EXPECT_EQ(calls().back(), "terminate");
    delegate->applicationWillTerminate();
}

// Runs `count` new MIDI commands through the bridge and delivers what they publish.
void sendCommands(BridgeCoordinator& coordinator, ManualExecutor& mainExecutor, int count) {
    // Each command gets a fresh random identifier, so no command repeats an earlier one.
    std::vector<TessaroBridgeCommand> commands;
    for (int i = 0; i < count; ++i) {
        commands.push_back(
            TessaroBridgeCommand{Uuid::random(), TessaroBridgePayload::midi({0x90, 60, 100})});
    }
    coordinator.handleCommands(commands);
    mainExecutor.runDue();
}

// The notifications about the ledger (the server of these tests fails as well).
std::vector<std::string> ledgerNotices(const RecordingNotifier& notifier) {
    std::vector<std::string> notices;
    for (const std::string& shown : notifier.shown) {
        // rfind at position 0 is a starts-with test: it can match only at the start.
        if (shown.rfind("Varnello Bridge command ledger: ", 0) == 0) {
            notices.push_back(shown);
        }
    }
    return notices;
}

// The information lines after the MIDI port's and its destinations' entries.
std::vector<std::string> titlesAfterMIDIPort(const TrayMenuModel& menu) {
    std::vector<std::string> titles;
    // Skips the first five entries, then any submenu or 'MIDI to' lines; index 4 is the MIDI port
    // line in these menus.
    std::size_t first = 5;
    while (first < menu.size() && (menu[first].kind == MenuEntry::Kind::submenu ||
                                   menu[first].title.starts_with("MIDI to "))) {
        ++first;
    }
    // Collects the following entries that have no action, checking that each is disabled, and
    // stops at the first entry that has an action.
    for (std::size_t i = first; i < menu.size() && menu[i].action == MenuAction::none; ++i) {
        EXPECT_FALSE(menu[i].enabled) << menu[i].title;
        titles.push_back(menu[i].title);
    }
    return titles;
}

TEST_F(AppDelegateTest, LedgerFillShowsFromEightyPercentAndIsToldAtEachThreshold) {
    // With a limit of 100 insertions, each command is one percent.
    ledgerMaximumInsertions = 100;
    auto delegate = makeDelegate(realCoordinator());
    delegate->applicationDidFinishLaunching();
    mainExecutor.runDue();
    BridgeCoordinator& coordinator = *delegate->coordinator();
    // The MIDI port line at index 4 is where titlesAfterMIDIPort starts counting.
    EXPECT_EQ(frontEnd.menus.back()[4].title, "MIDI port: Varnello Bridge");

    const std::string pointer =
        "To see the ledger\u2019s files and what can be done: varnello-bridge ledger status";
    // Cumulative counts are 79, 80, 89, 90, 96, 99, 100, then 103. Below 80 no line shows. Errors
    // come at 80, 90, 96, 99 and full; at 89 only the menu line changes, and the last three
    // commands are refused with nothing new.
    const struct {
        int commands;
        std::vector<std::string> linesAfterMIDIPort;
        std::vector<std::string> newErrors;
    } steps[] = {
        {79, {}, {}},
        {1,
         {"Command ledger 80% full"},
         {"The command ledger is 80% full: at 100% every new command is refused."}},
        {9, {"Command ledger 89% full"}, {}},
        {1,
         {"Command ledger 90% full"},
         {"The command ledger is 90% full: at 100% every new command is refused."}},
        {6,
         {"Command ledger 96% full"},
         {"The command ledger is 96% full: at 100% every new command is refused."}},
        {3,
         {"Command ledger 99% full"},
         {"The command ledger is 99% full: at 100% every new command is refused."}},
        {1,
         {"Command ledger full: new commands are refused", pointer},
         {"The command ledger reached its safe capacity limit.", pointer}},
        // Refused commands change nothing, and nothing is told twice.
        {3, {"Command ledger full: new commands are refused", pointer}, {}},
    };
    std::size_t told = 0;
    for (const auto& step : steps) {
        // Only records logged during this step are checked for errors.
        const std::size_t linesBefore = logSink->records().size();
        sendCommands(coordinator, mainExecutor, step.commands);
        EXPECT_EQ(titlesAfterMIDIPort(frontEnd.menus.back()), step.linesAfterMIDIPort)
            << coordinator.ledgerFill().insertionCount;
        std::vector<std::string> errors;
        const std::vector<LogRecord> records = logSink->records();
        for (std::size_t i = linesBefore; i < records.size(); ++i) {
            if (records[i].level == LogLevel::error) {
                errors.push_back(records[i].text);
            }
        }
        EXPECT_EQ(errors, step.newErrors) << coordinator.ledgerFill().insertionCount;
        // One notification per threshold passed, with the log's text.
        const auto notices = ledgerNotices(notifier);
        if (!step.newErrors.empty()) {
            // told counts the notices so far; each step with errors must add exactly one,
            // beginning with the first error's text.
            ASSERT_EQ(notices.size(), ++told);
            EXPECT_EQ(notices.back().rfind(
                          "Varnello Bridge command ledger: " + step.newErrors.front(), 0),
                      0u)
                << notices.back();
        }
        EXPECT_EQ(notices.size(), told);
    }
    // The fill stays at 100 of 100 after the refused commands.
    EXPECT_EQ(coordinator.ledgerFill(), (LedgerFill{100, 100}));
    // The window shows the same: the menu model is its only source.
    EXPECT_EQ(frontEnd.menus.back(), delegate->menuModel());
}

TEST_F(AppDelegateTest, ALedgerAlreadyPastAThresholdIsToldOnceAtStart) {
    // A first delegate takes the ledger to 91 insertions and is ended and dropped at the end of
    // the scope; a second one then starts on the same ledger file.
    ledgerMaximumInsertions = 100;
    {
        auto delegate = makeDelegate(realCoordinator());
        delegate->applicationDidFinishLaunching();
        mainExecutor.runDue();
        sendCommands(*delegate->coordinator(), mainExecutor, 91);
        delegate->applicationWillTerminate();
    }
    notifier.shown.clear();
    // A fresh sink, so the expected lifecycle lines are those of the second launch only.
    logSink = std::make_shared<RecordingLogSink>();
    auto delegate = makeDelegate(realCoordinator());
    delegate->applicationDidFinishLaunching();
    mainExecutor.runDue();
    EXPECT_EQ(titlesAfterMIDIPort(frontEnd.menus.back()),
              (std::vector<std::string>{"Command ledger 91% full"}));
    EXPECT_EQ(lifecycleLines(),
              (std::vector<std::string>{
                  "info Varnello Bridge start", "info Bridge-coordinator gereed: " + identity.id,
                  "error The command ledger is 91% full: at 100% every new command is refused."}));
    // One notice for the state found at start, not one for each threshold already passed.
    EXPECT_EQ(ledgerNotices(notifier).size(), 1u);
}

TEST_F(AppDelegateTest, LedgerStartUpErrorsPointToTheLedgerCommand) {
    const std::string pointer =
        "To see the ledger\u2019s files and what can be done: varnello-bridge ledger status";
    const struct {
        std::function<void()> fail;
        bool pointsToLedger;
    } cases[] = {
        {[] { throw CommandLedgerError::unsupportedOrDamagedFormat(); }, true},
        {[] { throw CommandLedgerError::legacyHistoryMayBeIncomplete(); }, true},
        {[] { throw CommandLedgerLockError::alreadyInUse(); }, false},
        {[] { throw std::runtime_error("CoreMIDI could not perform \u2018x\u2019 (-1)."); }, false},
    };
    // Each case resets menus, notices and log, then throws from the factory. Only the ledger's
    // format error and legacy-history error add the pointer to the ledger status command.
    for (const auto& c : cases) {
        frontEnd.menus.clear();
        notifier.shown.clear();
        logSink = std::make_shared<RecordingLogSink>();
        auto delegate = makeDelegate(
            [&c](std::shared_ptr<BridgePreferences>) -> std::shared_ptr<BridgeCoordinator> {
                c.fail();
                // Never reached; the return only gives the lambda its type.
                return nullptr;
            });
        delegate->applicationDidFinishLaunching();
        // launchError holds the exception's what() text, and every expectation below is built from
        // it.
        const std::string reason = *delegate->launchError();
        TrayMenuModel expected{MenuEntry::information("Varnello Bridge"),
                               MenuEntry::information("Startup error: " + reason)};
        std::vector<std::string> expectedLines{"info Varnello Bridge start",
                                               "error Could not start Bridge: " + reason};
        if (c.pointsToLedger) {
            expected.push_back(MenuEntry::information(pointer));
            expectedLines.push_back("error " + pointer);
        }
        expected.push_back(MenuEntry::separator());
        expected.push_back(
            MenuEntry::command("Stop Varnello Bridge", MenuAction::quitApplication, "Ctrl+Q"));
        EXPECT_EQ(frontEnd.menus.back(), expected) << reason;
        EXPECT_EQ(lifecycleLines(), expectedLines) << reason;
        ASSERT_EQ(notifier.shown.size(), 1u) << reason;
        // The single notice carries the reason, plus the pointer on a line of its own when it
        // applies.
        EXPECT_EQ(notifier.shown.front(), "Varnello Bridge could not start: " + reason +
                                              (c.pointsToLedger ? "\n" + pointer : ""));
    }
}

TEST_F(AppDelegateTest, ListenerTroubleIsToldOnceAndItsReturnOnce) {
    auto delegate = makeDelegate(realCoordinator());
    delegate->applicationDidFinishLaunching();
    mainExecutor.runDue();
    // The server could not be created here: the listener failed at start.
    ASSERT_EQ(notifier.shown.size(), 1u);
    EXPECT_EQ(notifier.shown[0],
              "iPads cannot reach Varnello Bridge: Network error: no network here");
    // Further snapshots of the same trouble say nothing more.
    delegate->coordinator()->publishSnapshot();
    // runDue delivers anything the snapshot posted, so a late duplicate notice would be caught.
    mainExecutor.runDue();
    EXPECT_EQ(notifier.shown.size(), 1u);
}

} // namespace
} // namespace varnello

namespace varnello {
namespace {

// Cues are shown in the menu and the window, drawn together when they come fast.
TEST_F(AppDelegateTest, CuesAreShownNewestFirstAtMostTenTimesASecond) {
    // Cues are gathered only when the front end says it shows them.
    frontEnd.cues = true;
    auto delegate = makeDelegate(realCoordinator());
    delegate->applicationDidFinishLaunching();
    mainExecutor.runDue();
    ASSERT_EQ(frontEnd.cueLists.size(), 1u);
    EXPECT_TRUE(frontEnd.cueLists[0].empty()) << "the list is there before the first cue";
    const std::size_t menusBefore = frontEnd.menus.size();

    std::vector<TessaroBridgeCommand> commands;
    // Three commands with notes 60 to 62, each handled and its posted work run; nothing is drawn
    // until the refresh interval passes.
    for (std::uint8_t note = 60; note < 63; ++note) {
        commands.push_back(
            TessaroBridgeCommand{Uuid::random(), TessaroBridgePayload::midi({0x90, note, 100})});
        delegate->coordinator()->handleCommand(commands.back());
        mainExecutor.runDue();
    }
    // Nothing is drawn yet: the redraw is timed, not done per cue.
    EXPECT_EQ(frontEnd.cueLists.size(), 1u);
    EXPECT_EQ(frontEnd.menus.size(), menusBefore);
    // Moving the manual clock by one interval fires the timed redraw.
    mainExecutor.advance(AppDelegate::cueRefreshInterval);
    ASSERT_EQ(frontEnd.cueLists.size(), 2u);
    ASSERT_EQ(frontEnd.cueLists[1].size(), 3u);
    // Newest first: note 62 is 3E in hex, 60 is 3C, and 100 is 64.
    EXPECT_EQ(frontEnd.cueLists[1].front().payload, "MIDI 90 3E 64");
    EXPECT_EQ(frontEnd.cueLists[1].back().payload, "MIDI 90 3C 64");
    ASSERT_EQ(frontEnd.menus.size(), menusBefore + 1);
    // The menu's fourth entry shows the newest cue as its last-cue line.
    EXPECT_EQ(frontEnd.menus.back()[3],
              MenuEntry::information(lastCueMenuLine(frontEnd.cueLists[1].front())));
    mainExecutor.advance(AppDelegate::cueRefreshInterval * 5);
    EXPECT_EQ(frontEnd.cueLists.size(), 2u) << "nothing new, nothing drawn";
}

TEST_F(AppDelegateTest, AServiceGathersNoCuesAndTellsWatchersOfTheLedgerFill) {
    ledgerMaximumInsertions = 100;
    auto delegate = makeDelegate(realCoordinator());
    delegate->applicationDidFinishLaunching();
    mainExecutor.runDue();
    const auto& events = delegate->coordinator()->events();
    // With cues off, nothing has asked for events, so wanted() starts false.
    EXPECT_FALSE(events->wanted());

    std::vector<BridgeEvent::What> told;
    events->subscribe([&told](const BridgeEvent& event) {
        // Answers to commands are left out, so only the fill event remains to compare.
        if (!std::holds_alternative<CommandAnswered>(event.what)) {
            told.push_back(event.what);
        }
    });
    sendCommands(*delegate->coordinator(), mainExecutor, 79);
    // 79 of 100 is below the first threshold, so no event is sent.
    EXPECT_TRUE(told.empty());
    sendCommands(*delegate->coordinator(), mainExecutor, 1);
    // Passing 80 of 100 gives one event, carrying the percent and the fill.
    EXPECT_EQ(told, (std::vector<BridgeEvent::What>{LedgerFillPassed{80, LedgerFill{80, 100}}}));
    // No cue list is ever drawn.
    EXPECT_TRUE(frontEnd.cueLists.empty());
}

} // namespace
} // namespace varnello
