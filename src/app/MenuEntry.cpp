/*
 * Factories for tray menu entries. Each starts from the defaults (an item, disabled, with no
 * action) and sets only what its kind needs.
 */
#include "app/MenuEntry.h"

#include <utility>

namespace varnello {

MenuEntry MenuEntry::information(std::string title) {
    // Stays disabled, which greys it.
    MenuEntry entry;
    entry.title = std::move(title);
    return entry;
}

MenuEntry MenuEntry::command(std::string title, MenuAction action, std::string shortcut,
                             CheckMark checkMark) {
    MenuEntry entry;
    entry.title = std::move(title);
    entry.enabled = true;
    entry.action = action;
    entry.shortcut = std::move(shortcut);
    entry.checkMark = checkMark;
    return entry;
}

MenuEntry MenuEntry::choice(std::string title, MenuAction action, std::string argument,
                            bool checked) {
    // Built on command, so it is enabled and has no shortcut; its check mark is on or off, never
    // none.
    MenuEntry entry =
        command(std::move(title), action, {}, checked ? CheckMark::on : CheckMark::off);
    entry.argument = std::move(argument);
    return entry;
}

MenuEntry MenuEntry::submenu(std::string title, std::vector<MenuEntry> entries) {
    MenuEntry entry;
    entry.kind = Kind::submenu;
    entry.title = std::move(title);
    entry.enabled = true;
    entry.entries = std::move(entries);
    return entry;
}

MenuEntry MenuEntry::separator() {
    // No title, disabled, no action.
    MenuEntry entry;
    entry.kind = Kind::separator;
    return entry;
}

} // namespace varnello
