#pragma once

#include "app/RecentCues.h"
#include "app/TrayMenuModel.h"

#include <QWidget>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class QCloseEvent;
class QLabel;
class QTreeWidget;
class QVBoxLayout;

namespace varnello {

// The bridge's window for desktops without a system tray: the menu's entries, from
// the same model, drawn as a small window titled "Varnello Bridge". Information lines
// are greyed labels, the OSC switch a check box, the other commands buttons, and a
// submenu a titled group of its entries. Below them, the addresses to type, then the
// list of recent cues, newest first, rejected ones in bold red with a warning sign.
// Closing it hides it; the bridge keeps running, and says so the first time. Needs a
// QApplication; main thread only.
class BridgeWindow final : public QWidget {
public:
    // The chosen entry's action and argument.
    using ActionHandler = std::function<void(MenuAction, const std::string&)>;

    // `onAction` receives the chosen entry's action, from the event loop.
    explicit BridgeWindow(ActionHandler onAction);

    // One row of the list of recent cues, as its widgets hold it.
    struct CueRow {
        std::string time;
        std::string iPad;
        std::string cue;
        std::string answer;
        bool standsOut = false;

        friend bool operator==(const CueRow&, const CueRow&) = default;
    };

    // Replaces every entry with those of `model`. Entries of the same kinds, actions
    // and arguments as those shown are changed where they are, so that a click under
    // way is not lost to a cue that arrives meanwhile.
    void showModel(const TrayMenuModel& model);
    // Replaces the list of recent cues.
    void showRecentCues(const std::deque<CueLine>& newestFirst);

    // Below the entries and above the recent cues, under a heading: the addresses to
    // type on an iPad that does not find the bridge. None: no such section.
    void showAddresses(const std::vector<std::string>& addresses);

    // The entries as the widgets hold them, read back into plain data; the addresses
    // follow as information lines after a separator.
    TrayMenuModel renderedModel() const;
    std::vector<CueRow> renderedCues() const;

    // Shows it in front of the other windows.
    void present();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void addEntry(QWidget& parent, QVBoxLayout& layout, const MenuEntry& entry);
    static TrayMenuModel renderedEntries(const QWidget& parent);
    // False, changing nothing, when the entries shown differ from `model` in kind,
    // action or argument.
    bool updateEntries(const TrayMenuModel& model);

    ActionHandler onAction_;
    QVBoxLayout* layout_;
    // The entries' own widget, replaced as a whole when their shape changes.
    QWidget* entries_ = nullptr;
    // The addresses' section; null while there are none.
    QWidget* addresses_ = nullptr;
    QLabel* cuesHeading_ = nullptr;
    QTreeWidget* cues_;
    enum class Farewell { due, told } farewell_ = Farewell::due;
};

} // namespace varnello
