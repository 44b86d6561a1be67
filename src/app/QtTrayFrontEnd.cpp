/*
 * Draws the bridge's menu model as a Qt tray menu and, where the desktop has no tray, as a
 * BridgeWindow with the same entries. showMenu first tries updateMenu: if showsSameShape finds the
 * shown QMenu matching the new model in kind, action, argument and check box, showInPlace rewrites
 * only texts and states, so an open menu stays open; otherwise replaceMenu builds a fresh QMenu
 * through addEntries. The last model, addresses and cues are kept, so a window created later by
 * configureStatusItem or showWindow starts with them. Chosen items reach the handler through
 * dispatch. With printMenus_, each change prints what Qt holds, read back by renderedModel, to
 * standard error.
 */
#include "app/QtTrayFrontEnd.h"

#include "app/MenuText.h"
#include "app/OSCSettingsDialog.h"
#include "app/OperatorText.h"
#include "app/TrayIcon.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QKeySequence>
#include <QMessageBox>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

namespace varnello {

namespace {

// Name of the dynamic property that holds an entry's argument on its QAction. addEntries sets it,
// and showsSameShape and renderedModel read it back, so all three must use this one name.
const char* const argumentProperty = "varnelloMenuArgument";

// The window's list as one line of JSON, for the VARNELLO_PRINT_MENU diagnostic.
std::string describeCueRows(const std::vector<BridgeWindow::CueRow>& rows) {
    nlohmann::json described = nlohmann::json::array();
    for (const auto& row : rows) {
        described.push_back({{"time", row.time},
                             {"iPad", row.iPad},
                             {"cue", row.cue},
                             {"answer", row.answer},
                             {"standsOut", row.standsOut}});
    }
    // Indent -1 keeps the output on one line, ensure_ascii false leaves non-ASCII text as UTF-8,
    // and the replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
    return described.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether the actions of `menu` show `entries` in kind, action, argument and check
// box, so that they can be changed where they are.
bool showsSameShape(const QMenu& menu, const std::vector<MenuEntry>& entries) {
    const QList<QAction*> actions = menu.actions();
    // A different count, separators included, already means a different shape, and it keeps the
    // indexing below and in showInPlace within range.
    if (static_cast<std::size_t>(actions.size()) != entries.size()) {
        return false;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const QAction* action = actions[static_cast<qsizetype>(i)];
        const MenuEntry& entry = entries[i];
        // The kinds must agree: an action is a submenu exactly when it carries a QMenu.
        if (action->isSeparator() != (entry.kind == MenuEntry::Kind::separator) ||
            (action->menu() != nullptr) != (entry.kind == MenuEntry::Kind::submenu)) {
            return false;
        }
        if (action->isSeparator()) {
            continue;
        }
        if (const QMenu* submenu = action->menu()) {
            if (!showsSameShape(*submenu, entry.entries)) {
                return false;
            }
            continue;
        }
        // The action's data holds the MenuAction as an int, as addEntries stores it. An absent
        // argument property reads back as an empty string, which matches an entry with no
        // argument, since addEntries sets the property only when the argument is non-empty.
        if (action->data().toInt() != static_cast<int>(entry.action) ||
            action->property(argumentProperty).toString().toStdString() != entry.argument ||
            action->isCheckable() != (entry.checkMark != MenuEntry::CheckMark::none)) {
            return false;
        }
    }
    return true;
}

// Gives the actions of `menu`, of the same shape, the texts and states of `entries`.
void showInPlace(QMenu& menu, const std::vector<MenuEntry>& entries) {
    // Precondition: showsSameShape(menu, entries) holds, so the action list is the same length as
    // entries and each kind lines up.
    const QList<QAction*> actions = menu.actions();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        QAction* action = actions[static_cast<qsizetype>(i)];
        const MenuEntry& entry = entries[i];
        if (action->isSeparator()) {
            continue;
        }
        action->setText(mnemonicFree(entry.title));
        action->setEnabled(entry.enabled);
        if (QMenu* submenu = action->menu()) {
            // The submenu is enabled along with the action that opens it.
            submenu->setEnabled(entry.enabled);
            showInPlace(*submenu, entry.entries);
            continue;
        }
        action->setChecked(entry.checkMark == MenuEntry::CheckMark::on);
        // Set on every update, not only when non-empty: an empty string gives an empty key
        // sequence, which clears a shortcut the entry no longer has.
        action->setShortcut(QKeySequence::fromString(QString::fromStdString(entry.shortcut),
                                                     QKeySequence::PortableText));
    }
}

} // namespace

QtTrayFrontEnd::QtTrayFrontEnd(Logger logger, bool printMenus)
    : logger_(std::move(logger)), printMenus_(printMenus) {}

QtTrayFrontEnd::~QtTrayFrontEnd() = default;

void QtTrayFrontEnd::setActionHandler(ActionHandler handler) {
    actionHandler_ = std::move(handler);
}

void QtTrayFrontEnd::becomeBackgroundApplication() {
    // The bridge lives in the tray, so closing its window (or the last dialog) must not end the
    // event loop.
    QApplication::setQuitOnLastWindowClosed(false);
}

void QtTrayFrontEnd::configureStatusItem() {
    trayIcon_ = std::make_unique<QSystemTrayIcon>(makeTrayIcon(QApplication::palette()));
    trayIcon_->setToolTip(QStringLiteral("Varnello Bridge"));
    // A left click opens the menu too, as a menu-bar item does.
    QObject::connect(trayIcon_.get(), &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // Trigger is the plain left click. menu_ is null until the first
                         // showMenu, so a click before then opens nothing.
                         if (reason == QSystemTrayIcon::Trigger && menu_) {
                             menu_->popup(QCursor::pos());
                         }
                     });
    // Shown even without a tray: Qt shows the icon when a tray appears later.
    trayIcon_->show();
    // Without a tray, the window is created now but held back: showMenu presents it once the first
    // model arrives.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        logger_.error(std::string(operatorText(OperatorText::noTrayShowsWindow)));
        // Shown with its first entries, not empty before them.
        createWindow();
        windowState_ = WindowState::dueWithFirstModel;
    }
}

bool QtTrayFrontEnd::showWindow() {
    if (!window_) {
        // With a tray and no window yet, nothing is created and the caller learns that none was
        // shown.
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            return false;
        }
        createWindow();
    }
    windowState_ = WindowState::presented;
    window_->present();
    // printRendered dereferences menu_, so printing waits for the first menu.
    if (printMenus_ && menu_) {
        printRendered();
    }
    return true;
}

void QtTrayFrontEnd::createWindow() {
    // Unlike the tray items, the window's choices call dispatch directly, not queued.
    window_ = std::make_unique<BridgeWindow>(
        [this](MenuAction action, const std::string& argument) { dispatch(action, argument); });
    window_->setWindowIcon(makeTrayIcon(QApplication::palette()));
    // An empty model_ means showMenu has not run yet; the window then gets its entries from the
    // first showMenu.
    if (!model_.empty()) {
        window_->showModel(model_);
    }
    window_->showAddresses(addresses_);
    if (cues_) {
        window_->showRecentCues(*cues_);
    }
}

void QtTrayFrontEnd::showAddresses(const std::vector<std::string>& addresses) {
    // Kept even without a window, so that createWindow can pass the last addresses on.
    addresses_ = addresses;
    if (!window_) {
        return;
    }
    window_->showAddresses(addresses);
    if (printMenus_ && menu_) {
        printRendered();
    }
}

void QtTrayFrontEnd::dispatch(MenuAction action, const std::string& argument) {
    // With no handler set, a choice is dropped.
    if (actionHandler_) {
        actionHandler_(action, argument);
    }
}

void QtTrayFrontEnd::addEntries(QMenu& menu, const std::vector<MenuEntry>& entries) {
    for (const MenuEntry& entry : entries) {
        if (entry.kind == MenuEntry::Kind::separator) {
            menu.addSeparator();
            continue;
        }
        if (entry.kind == MenuEntry::Kind::submenu) {
            // Owned by its parent menu, and deleted with it.
            QMenu* submenu = menu.addMenu(mnemonicFree(entry.title));
            submenu->setEnabled(entry.enabled);
            addEntries(*submenu, entry.entries);
            continue;
        }
        // The action is owned by `menu` and goes with it when that menu is deleted.
        QAction* action = menu.addAction(mnemonicFree(entry.title));
        action->setEnabled(entry.enabled);
        // This int is what showsSameShape compares and what renderedModel casts back to a
        // MenuAction.
        action->setData(static_cast<int>(entry.action));
        if (!entry.shortcut.empty()) {
            action->setShortcut(QKeySequence::fromString(QString::fromStdString(entry.shortcut),
                                                         QKeySequence::PortableText));
            action->setShortcutVisibleInContextMenu(true);
        }
        if (entry.checkMark != MenuEntry::CheckMark::none) {
            action->setCheckable(true);
            action->setChecked(entry.checkMark == MenuEntry::CheckMark::on);
        }
        if (!entry.argument.empty()) {
            action->setProperty(argumentProperty, QString::fromStdString(entry.argument));
        }
        if (entry.action != MenuAction::none) {
            // Copied out of the entry, because the lambda outlives the model it was built from.
            const MenuAction chosen = entry.action;
            const std::string argument = entry.argument;
            // Queued: the action may replace this very menu.
            QObject::connect(action, &QAction::triggered, action, [this, chosen, argument] {
                // Posted to dispatcher_, so the handler runs from the event loop after the menu
                // closes. If the front end is destroyed first, Qt drops the queued call together
                // with its context object.
                QMetaObject::invokeMethod(
                    &dispatcher_, [this, chosen, argument] { dispatch(chosen, argument); },
                    Qt::QueuedConnection);
            });
        }
    }
}

void QtTrayFrontEnd::showMenu(const TrayMenuModel& model) {
    // Only when the items cannot be changed in place does a new menu replace the one shown.
    if (!updateMenu(model)) {
        replaceMenu(model);
    }
    model_ = model;
    if (window_) {
        window_->showModel(model);
        // Moves from dueWithFirstModel to presented, so only the first model presents the window;
        // later models just refresh it.
        if (windowState_ == WindowState::dueWithFirstModel) {
            windowState_ = WindowState::presented;
            window_->present();
        }
    }
    if (printMenus_) {
        printRendered();
    }
}

bool QtTrayFrontEnd::updateMenu(const TrayMenuModel& model) {
    if (!menu_ || !showsSameShape(*menu_, model)) {
        return false;
    }
    showInPlace(*menu_, model);
    return true;
}

void QtTrayFrontEnd::showRecentCues(const std::deque<CueLine>& newestFirst) {
    // Once set, printRendered also prints the window's cue rows.
    cues_ = newestFirst;
    if (window_) {
        window_->showRecentCues(newestFirst);
        // Before the first menu, the list is printed with it.
        if (printMenus_ && menu_) {
            printRendered();
        }
    }
}

void QtTrayFrontEnd::replaceMenu(const TrayMenuModel& model) {
    // The new menu is attached to the icon before the move assignment hands the old one to
    // LaterDeleter, so the old menu is deleted from the event loop and an item of it that is still
    // running is not deleted under itself.
    std::unique_ptr<QMenu, LaterDeleter> menu(new QMenu);
    addEntries(*menu, model);
    if (trayIcon_) {
        trayIcon_->setContextMenu(menu.get());
    }
    menu_ = std::move(menu);
}

void QtTrayFrontEnd::printRendered() {
    // Precondition: menu_ is non-null; every caller checks it or has just set it.
    std::fprintf(stderr, "varnello-menu: %s\n", describeTrayMenu(renderedModel(*menu_)).c_str());
    if (window_) {
        std::fprintf(stderr, "varnello-window: %s\n",
                     describeTrayMenu(window_->renderedModel()).c_str());
        if (cues_) {
            std::fprintf(stderr, "varnello-window-cues: %s\n",
                         describeCueRows(window_->renderedCues()).c_str());
        }
    }
    std::fflush(stderr);
}

// The inverse of addEntries: the dynamic property gives the argument, the data int gives the
// action, and the shortcut is read in PortableText form, as it was set. A non-checkable action
// keeps the entry's default check mark.
TrayMenuModel QtTrayFrontEnd::renderedModel(const QMenu& menu) {
    TrayMenuModel model;
    for (const QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            model.push_back(MenuEntry::separator());
            continue;
        }
        if (const QMenu* submenu = action->menu()) {
            MenuEntry entry =
                MenuEntry::submenu(shownText(action->text()), renderedModel(*submenu));
            entry.enabled = action->isEnabled();
            model.push_back(std::move(entry));
            continue;
        }
        MenuEntry entry;
        entry.title = shownText(action->text());
        entry.argument = action->property(argumentProperty).toString().toStdString();
        entry.enabled = action->isEnabled();
        entry.action = static_cast<MenuAction>(action->data().toInt());
        entry.shortcut = action->shortcut().toString(QKeySequence::PortableText).toStdString();
        if (action->isCheckable()) {
            entry.checkMark =
                action->isChecked() ? MenuEntry::CheckMark::on : MenuEntry::CheckMark::off;
        }
        model.push_back(std::move(entry));
    }
    return model;
}

std::optional<OSCSettingsForm> QtTrayFrontEnd::runOSCSettingsDialog(const OSCSettingsForm& form) {
    // Shown, raised and activated before exec, so that a background app with no window of its own
    // still brings the dialog to the front.
    OSCSettingsDialog dialog(form);
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    // exec blocks in a nested event loop; any outcome other than Accepted, closing the dialog
    // included, gives no form.
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.form();
}

void QtTrayFrontEnd::showError(const std::string& message) {
    // A modal warning with a single Ok button; exec blocks until the user dismisses it.
    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Varnello Bridge"),
                      QString::fromStdString(message), QMessageBox::Ok);
    alert.raise();
    alert.activateWindow();
    alert.exec();
}

void QtTrayFrontEnd::copyPlainText(const std::string& text) {
    QApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

void QtTrayFrontEnd::terminate() {
    // Ends the Qt event loop, so that the call running it returns with status 0.
    QApplication::exit(0);
}

} // namespace varnello
