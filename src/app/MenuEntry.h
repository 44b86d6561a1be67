#pragma once

#include <string>
#include <vector>

namespace varnello {

// What choosing a menu item asks the application to do.
enum class MenuAction {
    none,
    toggleOSC,
    configureOSC,
    copyBridgeIdentifier,
    quitApplication,
    // Names the MIDI destination at the entry's argument (a port's address), or
    // stops naming it.
    toggleMIDIDestination,
};

// One line of the tray menu as plain data, so that its content can be checked
// without a display and rendered by any toolkit. A plain value; thread-safe.
struct MenuEntry {
    enum class Kind { item, separator, submenu };
    enum class CheckMark { none, off, on };

    Kind kind = Kind::item;
    std::string title;
    bool enabled = false;
    MenuAction action = MenuAction::none;
    // The key equivalent in Qt's portable form ("Ctrl+Q"); empty when none.
    std::string shortcut;
    CheckMark checkMark = CheckMark::none;
    // What the action applies to, when it needs more than itself to say.
    std::string argument;
    // A submenu's entries.
    std::vector<MenuEntry> entries;

    // A greyed information line.
    static MenuEntry information(std::string title);
    static MenuEntry command(std::string title, MenuAction action, std::string shortcut = {},
                             CheckMark checkMark = CheckMark::none);
    // A command about one thing among several, with a check mark.
    static MenuEntry choice(std::string title, MenuAction action, std::string argument,
                            bool checked);
    static MenuEntry submenu(std::string title, std::vector<MenuEntry> entries);
    static MenuEntry separator();

    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

} // namespace varnello
