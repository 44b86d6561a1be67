/*
 * Exercises the Qt front end through its widgets: the OSC settings dialog, the tray menu built by
 * QtTrayFrontEnd, and BridgeWindow. Most tests build a TrayMenuModel with makeTrayMenuModel from a
 * RunningBridgeView or a launch error, show it, and read it back through renderedModel to check
 * that the widgets carry every entry unchanged. Handlers are checked to run only after
 * QCoreApplication::processEvents, so a trigger or click is queued rather than handled at once.
 * The tests index into findChildren results, so they rely on the order in which each widget
 * creates its children.
 */
#include "QtTestApplication.h"
#include "app/BridgeWindow.h"
#include "app/OSCSettingsDialog.h"
#include "app/QtTrayFrontEnd.h"
#include "support/RecordingLogSink.h"
#include "support/TimeText.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <gtest/gtest.h>

namespace varnello {
namespace {

// A running bridge with a named destination present and one absent, and two offers.
RunningBridgeView withMIDIDestinations() {
    RunningBridgeView view;
    view.midiDestinations.available = true;
    view.midiDestinations.destinations = {
        {"FLUID Synth", MIDIDestinationState::connected, "128:0", ""},
    };
    // The second offer, 14:0, is the address expected as the handler argument in the trigger
    // tests, and it is changed to 20:0 to force a submenu rebuild.
    view.midiDestinations.offers = {
        {"128:0", "FLUID Synth (4711)", "Synth input port (4711:0)", true, true},
        {"14:0", "Midi Through", "Midi Through Port-0", false, false},
    };
    return view;
}

class QtFrontEndTest : public ::testing::Test {
protected:
    // Runs once before any test of the suite, before any widget is built.
    static void SetUpTestSuite() { testing::qtTestApplication(); }

    // Shared by each QtTrayFrontEnd built in these tests.
    Logger logger{std::make_shared<RecordingLogSink>(), "lifecycle"};

    // Line edits in child order; the tests take index 0 as the host field and index 1 as the port
    // field.
    static QList<QLineEdit*> fields(const QDialog& dialog) {
        return dialog.findChildren<QLineEdit*>();
    }
    static QList<QPushButton*> buttons(const QDialog& dialog) {
        return dialog.findChildren<QPushButton*>();
    }
};

TEST_F(QtFrontEndTest, DialogShowsTheDestinationInALabelledGrid) {
    OSCSettingsDialog dialog(OSCSettingsForm{"mixer.example", "53000"});
    const auto lineEdits = fields(dialog);
    ASSERT_EQ(lineEdits.size(), 2);
    EXPECT_EQ(lineEdits[0]->text(), "mixer.example");
    EXPECT_EQ(lineEdits[0]->placeholderText(), "127.0.0.1");
    EXPECT_EQ(lineEdits[1]->text(), "53000");
    EXPECT_EQ(lineEdits[1]->placeholderText(), "9000");
    // Both fields are fixed at 220 pixels, with the minimum equal to the maximum.
    for (const QLineEdit* field : lineEdits) {
        EXPECT_EQ(field->minimumWidth(), 220);
        EXPECT_EQ(field->maximumWidth(), 220);
    }

    QStringList texts;
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        texts << label->text();
    }
    // Labels in child order, including the two row labels of the grid.
    EXPECT_EQ(texts, (QStringList{"OSC Output",
                                  "Varnello Bridge sends argument-free OSC messages to this "
                                  "destination over UDP by default.",
                                  "Host", "UDP port", "Backups",
                                  "Every cue also goes to each backup, after the destination "
                                  "above, in this order."}));

    const auto* grid = dialog.findChild<QGridLayout*>();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->verticalSpacing(), 8);
    // The grid holds only host and port; the backups table sits outside it.
    ASSERT_EQ(grid->rowCount(), 2);
    for (int row = 0; row < 2; ++row) {
        const auto* label = qobject_cast<QLabel*>(grid->itemAtPosition(row, 0)->widget());
        ASSERT_NE(label, nullptr);
        // Row labels align to the trailing edge, which faces their field whatever the layout
        // direction.
        EXPECT_TRUE(grid->itemAtPosition(row, 0)->alignment() & Qt::AlignTrailing);
        EXPECT_EQ(grid->itemAtPosition(row, 1)->widget(), lineEdits[row]);
    }
}

TEST_F(QtFrontEndTest, SaveIsTheDefaultFirstButton) {
    OSCSettingsDialog dialog(OSCSettingsForm{"127.0.0.1", "9000"});
    const auto pushButtons = buttons(dialog);
    // Four buttons in child order: the two table buttons first, then Save and Cancel.
    ASSERT_EQ(pushButtons.size(), 4);
    EXPECT_EQ(pushButtons[0]->text(), "Add backup");
    EXPECT_EQ(pushButtons[1]->text(), "Remove backup");
    EXPECT_EQ(pushButtons[2]->text(), "Save");
    EXPECT_TRUE(pushButtons[2]->isDefault());
    EXPECT_EQ(pushButtons[3]->text(), "Cancel");
    // Only Save may be the default, so Return in a field triggers Save and nothing else.
    for (const int other : {0, 1, 3}) {
        EXPECT_FALSE(pushButtons[other]->isDefault()) << other;
    }
    // Return in a backup's cell must not add or remove one.
    EXPECT_FALSE(pushButtons[0]->autoDefault());
    EXPECT_FALSE(pushButtons[1]->autoDefault());
}

TEST_F(QtFrontEndTest, BackupsAreAddedEditedAndRemovedInTheirTable) {
    OSCSettingsDialog dialog(
        OSCSettingsForm{"127.0.0.1", "9000", {{"10.0.0.2", "53000"}, {"10.0.0.3", "53001"}}});
    auto* table = dialog.findChild<QTableWidget*>();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "Host");
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "UDP port");
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(1, 1)->text(), "53001");

    // Edits go straight into the table items, and form() must reflect the edited cell.
    table->item(0, 0)->setText("backup.example");
    // Add backup appends row 2 and makes it the current row.
    buttons(dialog)[0]->click();
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->currentRow(), 2) << "the new row is the one being typed in";
    table->item(2, 0)->setText("10.0.0.4");
    table->item(2, 1)->setText("53002");
    table->setCurrentCell(1, 0);
    buttons(dialog)[1]->click();
    using Row = OSCSettingsForm::BackupRow;
    EXPECT_EQ(dialog.form().backups,
              (std::vector<Row>{{"backup.example", "53000"}, {"10.0.0.4", "53002"}}));
    // Backups stay separate from the main destination, which keeps its initial host.
    EXPECT_EQ(dialog.form().hostText, "127.0.0.1");
}

TEST_F(QtFrontEndTest, DialogAnswersWithWhatWasTyped) {
    // button 0 maps to Save at index 2, and button 1 maps to Cancel at index 3.
    const struct {
        int button;
        int result;
    } cases[] = {{0, QDialog::Accepted}, {1, QDialog::Rejected}};
    for (const auto& c : cases) {
        OSCSettingsDialog dialog(OSCSettingsForm{"127.0.0.1", "9000"});
        // Surrounding spaces, a non-ASCII letter and a non-numeric port must come back unchanged
        // whether the dialog is accepted or rejected.
        fields(dialog)[0]->setText(QString::fromUtf8("  caf\u00e9.example "));
        fields(dialog)[1]->setText("8000x");
        // exec() blocks in its own event loop, so the click is queued with a zero timer that fires
        // once that loop runs.
        QTimer::singleShot(0, buttons(dialog)[2 + c.button], &QPushButton::click);
        EXPECT_EQ(dialog.exec(), c.result);
        EXPECT_EQ(dialog.form().hostText, "  caf\u00e9.example ");
        EXPECT_EQ(dialog.form().portText, "8000x");
    }
}

TEST_F(QtFrontEndTest, RenderedMenuKeepsEveryEntry) {
    QtTrayFrontEnd tray(logger, false);
    // No menu exists until showMenu is called for the first time.
    EXPECT_EQ(tray.menu(), nullptr);
    // The models cover a ready server with OSC off, MIDI destinations with a submenu, a default
    // view, and a launch error with no view.
    for (const auto& model :
         {makeTrayMenuModel(
              RunningBridgeView{
                  BridgeServerState::ready(40123), 2, {false, "10.0.0.9", 7000}, {}, {}, {}},
              std::nullopt),
          makeTrayMenuModel(withMIDIDestinations(), std::nullopt),
          makeTrayMenuModel(RunningBridgeView{}, std::nullopt),
          makeTrayMenuModel(std::nullopt, "Another Varnello Bridge is already running.")}) {
        tray.showMenu(model);
        ASSERT_NE(tray.menu(), nullptr);
        EXPECT_EQ(QtTrayFrontEnd::renderedModel(*tray.menu()), model)
            << describeTrayMenu(QtTrayFrontEnd::renderedModel(*tray.menu()));
        // Qt can hide shortcuts in context menus; each item that has one must display it.
        for (const QAction* action : tray.menu()->actions()) {
            if (!action->shortcut().isEmpty()) {
                EXPECT_TRUE(action->isShortcutVisibleInContextMenu());
            }
        }
    }
    // The last model shown is the launch-error one, and its final action is Quit with Ctrl+Q.
    const auto quit = tray.menu()->actions().back()->shortcut();
    EXPECT_EQ(quit, QKeySequence(Qt::CTRL | Qt::Key_Q));
}

TEST_F(QtFrontEndTest, ChosenItemReachesTheHandlerFromTheEventLoop) {
    QtTrayFrontEnd tray(logger, false);
    std::vector<MenuAction> chosen;
    std::vector<std::string> arguments;
    tray.setActionHandler([&](MenuAction action, const std::string& argument) {
        chosen.push_back(action);
        arguments.push_back(argument);
    });
    tray.showMenu(makeTrayMenuModel(withMIDIDestinations(), std::nullopt));
    const auto actions = tray.menu()->actions();
    // The settings item, whose key equivalent is Ctrl+comma.
    ASSERT_EQ(actions[8]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // Triggers the settings item, then the OSC toggle, then the submenu's 14:0 offer.
    actions[8]->trigger();
    actions[7]->trigger();
    // The submenu's second destination.
    ASSERT_NE(actions[6]->menu(), nullptr);
    actions[6]->menu()->actions().at(1)->trigger();
    // Nothing has run yet, because each choice is deferred to the event loop.
    EXPECT_TRUE(chosen.empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(chosen, (std::vector<MenuAction>{MenuAction::configureOSC, MenuAction::toggleOSC,
                                               MenuAction::toggleMIDIDestination}));
    // Only the MIDI choice carries an argument, which is the address of the chosen offer.
    EXPECT_EQ(arguments, (std::vector<std::string>{"", "", "14:0"}));
    // Information lines do nothing.
    actions[0]->trigger();
    actions[5]->trigger();
    QCoreApplication::processEvents();
    // Still three, so the information lines added nothing.
    EXPECT_EQ(chosen.size(), 3u);
}

TEST_F(QtFrontEndTest, CopyPutsOnlyThePlainTextOnTheClipboard) {
    QtTrayFrontEnd tray(logger, false);
    // A 64-character identifier; the clipboard first holds other text so that a stale value cannot
    // pass.
    const std::string id(64, 'f');
    QApplication::clipboard()->setText("something else");
    tray.copyPlainText(id);
    const QMimeData* data = QApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    // The MIME data's text and the clipboard's text must both equal the identifier, with all 64
    // characters.
    EXPECT_EQ(data->text().toStdString(), id);
    EXPECT_EQ(QApplication::clipboard()->text().size(), 64);
}

// Host names, server states and errors hold "&": Qt must show it, not read it as
// the mark of a keyboard mnemonic.
TEST_F(QtFrontEndTest, AmpersandsShowAsGivenInTheMenuAndTheWindow) {
    const TrayMenuModel model =
        makeTrayMenuModel(RunningBridgeView{BridgeServerState::waiting("R&D && lights &"),
                                            1,
                                            {true, "mixer&lights.example", 9000},
                                            {},
                                            {},
                                            {}},
                          std::nullopt);
    QtTrayFrontEnd tray(logger, false);
    tray.showMenu(model);
    // Reading the menu back must yield the original strings, with single and double ampersands
    // alike.
    EXPECT_EQ(QtTrayFrontEnd::renderedModel(*tray.menu()), model);
    QStringList shown;
    for (const QAction* action : tray.menu()->actions()) {
        // What Qt draws of an item: its text without mnemonic marks.
        shown << action->iconText();
    }
    // Both "&" and "&&" must be drawn exactly as given.
    EXPECT_TRUE(shown.contains("Waiting for network: R&D && lights &"))
        << shown.join("|").toStdString();
    EXPECT_TRUE(shown.contains("OSC to mixer&lights.example:9000"))
        << shown.join("|").toStdString();

    BridgeWindow window([](MenuAction, const std::string&) {});
    window.showModel(model);
    EXPECT_EQ(window.renderedModel(), model);
    const auto* box = window.findChild<QCheckBox*>();
    ASSERT_NE(box, nullptr);
    // A button draws its text as a menu item does.
    EXPECT_EQ(box->text(), "OSC to mixer&&lights.example:9000");
    // The window title must not depend on the model.
    EXPECT_EQ(window.windowTitle(), "Varnello Bridge");
}

TEST_F(QtFrontEndTest, WindowRendersTheMenuModelAndPassesItsActions) {
    std::vector<MenuAction> chosen;
    std::vector<std::string> arguments;
    BridgeWindow window([&](MenuAction action, const std::string& argument) {
        chosen.push_back(action);
        arguments.push_back(argument);
    });
    // The third model is a launch error of the ledger kind, with no running view.
    for (const auto& model :
         {makeTrayMenuModel(
              RunningBridgeView{
                  BridgeServerState::ready(40123), 2, {false, "10.0.0.9", 7000}, {90, 100}, {}, {}},
              std::nullopt),
          makeTrayMenuModel(withMIDIDestinations(), std::nullopt),
          makeTrayMenuModel(std::nullopt, "The command ledger has an unknown or corrupted format.",
                            LaunchErrorKind::ledger)}) {
        window.showModel(model);
        EXPECT_EQ(window.renderedModel(), model) << describeTrayMenu(window.renderedModel());
    }
    window.showModel(makeTrayMenuModel(withMIDIDestinations(), std::nullopt));
    // Runs pending events before the buttons are collected; entries still waiting to be deleted
    // stay hidden and are skipped below.
    QCoreApplication::processEvents();
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        // The entries replaced earlier are hidden until they are deleted.
        if (button->isVisibleTo(&window)) {
            button->click();
        }
    }
    // Window clicks are deferred to the event loop, like the tray's triggers.
    EXPECT_TRUE(chosen.empty());
    QCoreApplication::processEvents();
    // This is the order of the visible buttons: the two destinations, the OSC toggle, OSC
    // settings, copying the identifier and quitting.
    EXPECT_EQ(chosen, (std::vector<MenuAction>{
                          MenuAction::toggleMIDIDestination, MenuAction::toggleMIDIDestination,
                          MenuAction::toggleOSC, MenuAction::configureOSC,
                          MenuAction::copyBridgeIdentifier, MenuAction::quitApplication}));
    EXPECT_EQ(arguments, (std::vector<std::string>{"128:0", "14:0", "", "", "", ""}));
}

TEST_F(QtFrontEndTest, WindowShowsTheAddressesToTypeBelowTheEntriesWhateverCameFirst) {
    const TrayMenuModel model = makeTrayMenuModel(RunningBridgeView{}, std::nullopt);
    const std::vector<std::string> addresses = {"192.168.1.20:61885 (wlan0)",
                                                "[fd00::20]:61885 (wlan0)"};
    // The expected result is the model, then a separator, a heading line and one enabled
    // information line for each address.
    TrayMenuModel withAddresses = model;
    withAddresses.push_back(MenuEntry::separator());
    withAddresses.push_back(MenuEntry::information(
        "If an iPad does not find the bridge, type one of these addresses:"));
    for (const auto& address : addresses) {
        auto line = MenuEntry::information(address);
        line.enabled = true;
        withAddresses.push_back(line);
    }
    BridgeWindow window([](MenuAction, const std::string&) {});
    // Addresses given before any model must still end up below the entries.
    window.showAddresses(addresses);
    window.showModel(model);
    EXPECT_EQ(window.renderedModel(), withAddresses) << describeTrayMenu(window.renderedModel());
    // A new model keeps them below; none removes the section.
    window.showModel(model);
    EXPECT_EQ(window.renderedModel(), withAddresses) << describeTrayMenu(window.renderedModel());
    // An empty list removes the separator and the heading as well.
    window.showAddresses({});
    EXPECT_EQ(window.renderedModel(), model) << describeTrayMenu(window.renderedModel());
}

TEST_F(QtFrontEndTest, ClosingTheWindowSaysOnceThatTheBridgeKeepsRunning) {
    BridgeWindow window([](MenuAction, const std::string&) {});
    window.showModel(makeTrayMenuModel(RunningBridgeView{}, std::nullopt));
    QStringList told;
    for (int round = 0; round < 2; ++round) {
        window.present();
        ASSERT_TRUE(window.isVisible());
        // close() may open a modal notice; this zero timer accepts it from inside the modal loop
        // and records its text, and in a round with no active modal box it records nothing.
        QTimer::singleShot(0, [&told] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                told << box->text();
                box->accept();
            }
        });
        // close() returns true and hides the window even though the bridge keeps running.
        EXPECT_TRUE(window.close());
        EXPECT_FALSE(window.isVisible());
    }
    // The notice may appear on the first close only.
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].startsWith("Varnello Bridge keeps running")) << told[0].toStdString();
}

// The window's list: newest first, as given; refusals in bold with a warning sign.
TEST_F(QtFrontEndTest, WindowListsTheRecentCuesWithRefusalsStandingOut) {
    BridgeWindow window([](MenuAction, const std::string&) {});
    window.showModel(makeTrayMenuModel(RunningBridgeView{}, std::nullopt));
    // No rows are shown before any cues are given.
    EXPECT_TRUE(window.renderedCues().empty());
    const auto when = std::chrono::system_clock::now();
    const std::deque<CueLine> cues{
        {when, "Keys", "OSC /cue/12/go", TessaroBridgeAckStatus::rejected,
         "OSC forwarding is disabled."},
        {when, "Keys", "MIDI 90 3C 64", TessaroBridgeAckStatus::duplicate,
         "This command has already been performed."},
        {when, "Stage Left", "MIDI 90 3C 64", TessaroBridgeAckStatus::accepted, std::nullopt}};
    window.showRecentCues(cues);
    // All three cues share one timestamp, so each row must show the same time text.
    const std::string time = localTimeOfDay(when, false);
    // The rejected row adds its detail after the status and sets the bold flag; the duplicate row
    // drops its detail and is not flagged.
    EXPECT_EQ(window.renderedCues(),
              (std::vector<BridgeWindow::CueRow>{
                  {time, "Keys", "OSC /cue/12/go", "rejected: OSC forwarding is disabled.", true},
                  {time, "Keys", "MIDI 90 3C 64", "duplicate", false},
                  {time, "Stage Left", "MIDI 90 3C 64", "accepted", false}}));
    // A shorter list replaces the old rows instead of adding to them.
    window.showRecentCues({cues.back()});
    EXPECT_EQ(window.renderedCues().size(), 1u);
}

// A cue changes the menu's text only: the open menu, its submenus, and the window's
// buttons under the pointer, stay where they are. A change of kind or of a
// submenu's choices replaces them.
TEST_F(QtFrontEndTest, ACueChangesTheMenuAndTheWindowInPlace) {
    QtTrayFrontEnd tray(logger, false);
    RunningBridgeView view = withMIDIDestinations();
    view.serverState = BridgeServerState::ready(40123);
    view.connectedClientCount = 1;
    view.oscConfiguration = {true, "127.0.0.1", 9000};
    view.lastCue = CueLine{std::chrono::system_clock::now(), "Keys", "MIDI 90 3C 64",
                           TessaroBridgeAckStatus::accepted, std::nullopt};
    tray.showMenu(makeTrayMenuModel(view, std::nullopt));
    tray.showWindow();
    // These pointers are kept so that later checks can tell an update in place from a rebuild.
    const QMenu* menu = tray.menu();
    const auto* button = tray.window()->findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);

    // Only text and checked states change here, and the number and kinds of entries stay the same.
    view.lastCue->payload = "OSC /cue/13/go";
    view.lastCue->status = TessaroBridgeAckStatus::rejected;
    view.lastCue->detail = "OSC forwarding is disabled.";
    view.oscConfiguration.isEnabled = false;
    view.midiDestinations.destinations[0].state = MIDIDestinationState::notPresent;
    const TrayMenuModel changed = makeTrayMenuModel(view, std::nullopt);
    tray.showMenu(changed);
    // The same QMenu and the same window button must survive, updated in place.
    EXPECT_EQ(tray.menu(), menu);
    EXPECT_EQ(QtTrayFrontEnd::renderedModel(*tray.menu()), changed);
    EXPECT_EQ(tray.window()->findChild<QPushButton*>(), button);
    EXPECT_EQ(tray.window()->renderedModel(), changed);

    // The submenu offers another port: its entries are rebuilt with their arguments.
    view.midiDestinations.offers[1].address = "20:0";
    const TrayMenuModel offered = makeTrayMenuModel(view, std::nullopt);
    tray.showMenu(offered);
    // A changed offer address forces a new menu.
    EXPECT_NE(tray.menu(), menu);
    EXPECT_EQ(QtTrayFrontEnd::renderedModel(*tray.menu()), offered);
    EXPECT_EQ(tray.window()->renderedModel(), offered);
    menu = tray.menu();

    // Dropping the last cue shortens the entry list, which again forces a rebuild.
    view.lastCue.reset();
    const TrayMenuModel shorter = makeTrayMenuModel(view, std::nullopt);
    tray.showMenu(shorter);
    EXPECT_NE(tray.menu(), menu);
    EXPECT_EQ(QtTrayFrontEnd::renderedModel(*tray.menu()), shorter);
    EXPECT_EQ(tray.window()->renderedModel(), shorter);
}

} // namespace
} // namespace varnello
