#pragma once

#include "app/TrayMenuModel.h"

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QCloseEvent;
class QVBoxLayout;

namespace varnello {

// The bridge's window for desktops without a system tray: the menu's entries, from
// the same model, drawn as a small window titled "Varnello Bridge". Information lines
// are greyed labels, the OSC switch a check box, the other commands buttons, and a
// submenu a titled group of its entries. Closing
// it hides it; the bridge keeps running, and says so the first time. Needs a
// QApplication; main thread only.
class BridgeWindow final : public QWidget {
public:
    // The chosen entry's action and argument.
    using ActionHandler = std::function<void(MenuAction, const std::string&)>;

    // `onAction` receives the chosen entry's action, from the event loop.
    explicit BridgeWindow(ActionHandler onAction);

    // Replaces every entry with those of `model`.
    void showModel(const TrayMenuModel& model);

    // Below the entries, under a heading: the addresses to type on an iPad that does
    // not find the bridge. None: no such section.
    void showAddresses(const std::vector<std::string>& addresses);

    // The entries as the widgets hold them, read back into plain data; the addresses
    // follow as information lines after a separator.
    TrayMenuModel renderedModel() const;

    // Shows it in front of the other windows.
    void present();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void addEntry(QWidget& parent, QVBoxLayout& layout, const MenuEntry& entry);
    static TrayMenuModel renderedEntries(const QWidget& parent);

    ActionHandler onAction_;
    QVBoxLayout* layout_;
    // The entries' own widget, replaced as a whole on every model.
    QWidget* entries_ = nullptr;
    // The addresses' section; null while there are none.
    QWidget* addresses_ = nullptr;
    enum class Farewell { due, told } farewell_ = Farewell::due;
};

} // namespace varnello
