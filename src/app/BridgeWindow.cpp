/*
 * Draws the tray menu's model as a window of widgets, followed by the reachable addresses and a
 * table of recent cues. Each model entry becomes a widget by its kind: a separator line, a plain
 * label, a check box, a push button, or a group box holding a submenu's entries. Buttons carry
 * their action and argument as dynamic properties. showModel compares the drawn widgets with the
 * new model and only retitles them when kind, action and argument all match; otherwise it replaces
 * the whole entries widget. The main layout keeps the order entries, addresses, cue heading, cue
 * table, and renderedModel and renderedCues read the widgets back in model form.
 */
#include "app/BridgeWindow.h"

#include "app/MenuText.h"
#include "app/OperatorText.h"
#include "support/TimeText.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace varnello {

namespace {

// Dynamic property names under which each button keeps its entry's action (as an int) and
// argument; drawnAs and renderedEntries read them back.
const char* const actionProperty = "varnelloMenuAction";
const char* const argumentProperty = "varnelloMenuArgument";

// How each entry is drawn.
enum class EntryWidget { separator, label, checkBox, button, group };

// The checks run in this order, so an entry with no action becomes a label even if it carries a
// check mark. Only entries with an action become check boxes or buttons.
EntryWidget widgetFor(const MenuEntry& entry) {
    if (entry.kind == MenuEntry::Kind::separator) {
        return EntryWidget::separator;
    }
    if (entry.kind == MenuEntry::Kind::submenu) {
        return EntryWidget::group;
    }
    if (entry.action == MenuAction::none) {
        return EntryWidget::label;
    }
    return entry.checkMark != MenuEntry::CheckMark::none ? EntryWidget::checkBox
                                                         : EntryWidget::button;
}

// How `widget` draws its entry, with a button's action and argument.
struct DrawnEntry {
    EntryWidget widget = EntryWidget::separator;
    MenuAction action = MenuAction::none;
    std::string argument;
};

// The inverse of widgetFor, applied to a widget already drawn. A separator frame matches none of
// the casts and falls to the default, which is separator with no action; so does any other widget.
// A button without an argument property reads back an empty string, the same as an entry with no
// argument.
DrawnEntry drawnAs(const QWidget* widget) {
    if (qobject_cast<const QGroupBox*>(widget) != nullptr) {
        return {EntryWidget::group, MenuAction::none, {}};
    }
    if (qobject_cast<const QLabel*>(widget) != nullptr) {
        return {EntryWidget::label, MenuAction::none, {}};
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        return {button->isCheckable() ? EntryWidget::checkBox : EntryWidget::button,
                static_cast<MenuAction>(button->property(actionProperty).toInt()),
                button->property(argumentProperty).toString().toStdString()};
    }
    return {};
}

// Whether the widgets of `parent` draw `entries` in kind, action and argument, so
// that they can be changed where they are.
bool drawsSameShape(const QWidget& parent, const std::vector<MenuEntry>& entries) {
    const QLayout* layout = parent.layout();
    // A different number of entries forces a rebuild. Titles, enabled states and check marks are
    // not compared, since redrawInPlace can change those.
    if (static_cast<std::size_t>(layout->count()) != entries.size()) {
        return false;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const QWidget* widget = layout->itemAt(static_cast<int>(i))->widget();
        const MenuEntry& entry = entries[i];
        const DrawnEntry drawn = drawnAs(widget);
        // Groups are compared recursively, so a submenu whose inner entries changed shape forces a
        // rebuild of the whole entries widget.
        if (drawn.widget != widgetFor(entry) || drawn.action != entry.action ||
            drawn.argument != entry.argument ||
            (drawn.widget == EntryWidget::group && !drawsSameShape(*widget, entry.entries))) {
            return false;
        }
    }
    return true;
}

// Gives the widgets of `parent`, of the same shape, the texts and states of `entries`.
void redrawInPlace(QWidget& parent, const std::vector<MenuEntry>& entries) {
    // Precondition: drawsSameShape held for these widgets and entries, so index i addresses the
    // matching widget. Separators match none of the branches below and are left as they are.
    QLayout* layout = parent.layout();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        QWidget* widget = layout->itemAt(static_cast<int>(i))->widget();
        const MenuEntry& entry = entries[i];
        if (auto* group = qobject_cast<QGroupBox*>(widget)) {
            group->setTitle(mnemonicFree(entry.title));
            group->setEnabled(entry.enabled);
            redrawInPlace(*group, entry.entries);
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
            // Labels take the title as it is, while group and button titles go through
            // mnemonicFree, matching addEntry.
            label->setText(QString::fromStdString(entry.title));
            label->setEnabled(entry.enabled);
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            button->setText(mnemonicFree(entry.title));
            button->setEnabled(entry.enabled);
            // On a push button that is not checkable, setChecked has no effect. An empty shortcut
            // string gives an empty key sequence, which clears the previous shortcut.
            button->setChecked(entry.checkMark == MenuEntry::CheckMark::on);
            button->setShortcut(QKeySequence::fromString(QString::fromStdString(entry.shortcut),
                                                         QKeySequence::PortableText));
        }
    }
}

// Column indices shared by showRecentCues and renderedCues; cueColumnCount (4) doubles as the
// number of columns.
enum CueColumn { timeColumn, iPadColumn, cueColumn, answerColumn, cueColumnCount };

} // namespace

// The cue heading and table are added to the layout at once but hidden. That way later sections
// can be inserted before them by index.
BridgeWindow::BridgeWindow(ActionHandler onAction)
    : onAction_(std::move(onAction)), layout_(new QVBoxLayout(this)), cues_(new QTreeWidget(this)) {
    setWindowTitle(QStringLiteral("Varnello Bridge"));
    setMinimumWidth(320);
    const std::string_view heading = operatorText(OperatorText::recentCuesHeading);
    cuesHeading_ =
        new QLabel(QString::fromUtf8(heading.data(), static_cast<qsizetype>(heading.size())), this);
    layout_->addWidget(cuesHeading_);
    cues_->setColumnCount(cueColumnCount);
    cues_->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("iPad"), QStringLiteral("Cue"),
                            QStringLiteral("Answer")});
    cues_->setRootIsDecorated(false);
    cues_->setUniformRowHeights(true);
    cues_->setSelectionMode(QAbstractItemView::NoSelection);
    // The buttons above keep the keyboard.
    cues_->setFocusPolicy(Qt::NoFocus);
    // Pixel widths for the first three columns; the answer column takes the remaining width
    // through setStretchLastSection.
    cues_->setMinimumSize(720, 220);
    cues_->setColumnWidth(timeColumn, 72);
    cues_->setColumnWidth(iPadColumn, 110);
    cues_->setColumnWidth(cueColumn, 140);
    cues_->header()->setStretchLastSection(true);
    layout_->addWidget(cues_);
    // Shown with the first list: a bridge that could not start has no cues.
    cuesHeading_->hide();
    cues_->hide();
}

// When the shape matches, the existing widgets are kept and only retitled, so focus and widget
// state stay with the same widgets. Otherwise a new entries widget is built from the model.
void BridgeWindow::showModel(const TrayMenuModel& model) {
    if (updateEntries(model)) {
        return;
    }
    if (entries_ != nullptr) {
        layout_->removeWidget(entries_);
        // A button of the old entries may still be delivering its click.
        entries_->hide();
        entries_->deleteLater();
    }
    entries_ = new QWidget(this);
    auto* layout = new QVBoxLayout(entries_);
    layout->setContentsMargins(0, 0, 0, 0);
    for (const MenuEntry& entry : model) {
        addEntry(*entries_, *layout, entry);
    }
    // Above the addresses and the recent cues.
    layout_->insertWidget(0, entries_);
    adjustSize();
}

// The addresses section is always rebuilt rather than updated. An empty list leaves no section at
// all, because addresses_ is reset to null first.
void BridgeWindow::showAddresses(const std::vector<std::string>& addresses) {
    if (addresses_ != nullptr) {
        layout_->removeWidget(addresses_);
        addresses_->hide();
        addresses_->deleteLater();
        addresses_ = nullptr;
    }
    if (!addresses.empty()) {
        addresses_ = new QWidget(this);
        auto* layout = new QVBoxLayout(addresses_);
        layout->setContentsMargins(0, 0, 0, 0);
        // The section starts with a separator and a heading drawn by addEntry, so renderedModel
        // reads them back like menu entries. The addresses follow as plain selectable labels,
        // which read back as labels too.
        addEntry(*addresses_, *layout, MenuEntry::separator());
        addEntry(*addresses_, *layout,
                 MenuEntry::information(std::string(operatorText(OperatorText::addressesHeading))));
        for (const std::string& address : addresses) {
            auto* label = new QLabel(QString::fromStdString(address), addresses_);
            label->setTextFormat(Qt::PlainText);
            // Copied by hand into an iPad: selectable.
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            layout->addWidget(label);
        }
        // Between the entries and the recent cues.
        layout_->insertWidget(layout_->indexOf(cuesHeading_), addresses_);
    }
    adjustSize();
}

// Returns false when nothing has been drawn yet or the shape differs, which tells showModel to
// rebuild.
bool BridgeWindow::updateEntries(const TrayMenuModel& model) {
    if (entries_ == nullptr || !drawsSameShape(*entries_, model)) {
        return false;
    }
    redrawInPlace(*entries_, model);
    return true;
}

// The first call reveals the heading and the table. Every call clears the table and refills it in
// the given order, so the newest cue is the top row.
void BridgeWindow::showRecentCues(const std::deque<CueLine>& newestFirst) {
    if (cues_->isHidden()) {
        cuesHeading_->show();
        cues_->show();
        adjustSize();
    }
    cues_->clear();
    QList<QTreeWidgetItem*> rows;
    for (const CueLine& cue : newestFirst) {
        auto* row = new QTreeWidgetItem(
            QStringList{QString::fromStdString(localTimeOfDay(cue.time, false)),
                        QString::fromStdString(cue.iPad), QString::fromStdString(cue.payload),
                        QString::fromStdString(cue.answerText())});
        // The tooltip repeats the answer, whose text can be longer than its column shows.
        row->setToolTip(answerColumn, row->text(answerColumn));
        // A rejected cue is drawn red and bold in all four columns, with a warning icon on the
        // answer. renderedCues recognises it by the bold answer font together with that icon.
        if (cue.rejected()) {
            QFont bold = row->font(answerColumn);
            bold.setBold(true);
            for (int column = 0; column < cueColumnCount; ++column) {
                row->setForeground(column, QColor(0xb0, 0x00, 0x20));
                row->setFont(column, bold);
            }
            row->setIcon(answerColumn, style()->standardIcon(QStyle::SP_MessageBoxWarning));
        }
        rows.push_back(row);
    }
    // The rows are built first and then added to the table in one call.
    cues_->addTopLevelItems(rows);
}

// Reads the table back from top to bottom, in the same column order showRecentCues filled it.
std::vector<BridgeWindow::CueRow> BridgeWindow::renderedCues() const {
    std::vector<CueRow> rows;
    for (int i = 0; i < cues_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = cues_->topLevelItem(i);
        rows.push_back(
            CueRow{row->text(timeColumn).toStdString(), row->text(iPadColumn).toStdString(),
                   row->text(cueColumn).toStdString(), row->text(answerColumn).toStdString(),
                   row->font(answerColumn).bold() && !row->icon(answerColumn).isNull()});
    }
    return rows;
}

// Checks run submenu, then separator, then no-action label. This mirrors widgetFor, so
// drawsSameShape and drawnAs agree with what is built here.
void BridgeWindow::addEntry(QWidget& parent, QVBoxLayout& layout, const MenuEntry& entry) {
    if (entry.kind == MenuEntry::Kind::submenu) {
        auto* group = new QGroupBox(mnemonicFree(entry.title), &parent);
        group->setEnabled(entry.enabled);
        auto* groupLayout = new QVBoxLayout(group);
        for (const MenuEntry& inner : entry.entries) {
            addEntry(*group, *groupLayout, inner);
        }
        layout.addWidget(group);
        return;
    }
    if (entry.kind == MenuEntry::Kind::separator) {
        auto* line = new QFrame(&parent);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        layout.addWidget(line);
        return;
    }
    if (entry.action == MenuAction::none) {
        auto* label = new QLabel(QString::fromStdString(entry.title), &parent);
        // Plain text, so a title is never read as rich-text markup.
        label->setTextFormat(Qt::PlainText);
        label->setEnabled(entry.enabled);
        // Greyed in a menu, but here these lines are what a person reads: the state,
        // a start-up error, the ledger's fill. Shown in the ordinary text colour.
        QPalette palette = label->palette();
        palette.setColor(QPalette::Disabled, QPalette::WindowText,
                         palette.color(QPalette::Active, QPalette::WindowText));
        label->setPalette(palette);
        layout.addWidget(label);
        return;
    }
    QAbstractButton* button = nullptr;
    if (entry.checkMark != MenuEntry::CheckMark::none) {
        auto* box = new QCheckBox(mnemonicFree(entry.title), &parent);
        box->setChecked(entry.checkMark == MenuEntry::CheckMark::on);
        button = box;
    } else {
        button = new QPushButton(mnemonicFree(entry.title), &parent);
    }
    button->setEnabled(entry.enabled);
    // The action is stored as its int value, and the argument only when non-empty. drawnAs and
    // renderedEntries read an absent argument back as an empty string, so both cases compare
    // equal.
    button->setProperty(actionProperty, static_cast<int>(entry.action));
    if (!entry.argument.empty()) {
        button->setProperty(argumentProperty, QString::fromStdString(entry.argument));
    }
    if (!entry.shortcut.empty()) {
        button->setShortcut(QKeySequence::fromString(QString::fromStdString(entry.shortcut),
                                                     QKeySequence::PortableText));
    }
    // Action and argument are copied into the lambda, so it does not refer to the entry, which may
    // be gone when the click arrives.
    const MenuAction chosen = entry.action;
    const std::string argument = entry.argument;
    QObject::connect(button, &QAbstractButton::clicked, this, [this, chosen, argument] {
        // Queued: the action may replace these very widgets.
        QMetaObject::invokeMethod(
            this,
            [this, chosen, argument] {
                // onAction_ may be empty, in which case a click does nothing.
                if (onAction_) {
                    onAction_(chosen, argument);
                }
            },
            Qt::QueuedConnection);
    });
    layout.addWidget(button);
}

// Flattens the entries and then the addresses section into one model. The recent cues are not part
// of it.
TrayMenuModel BridgeWindow::renderedModel() const {
    TrayMenuModel model;
    for (const QWidget* section : {entries_, addresses_}) {
        if (section != nullptr) {
            for (MenuEntry& entry : renderedEntries(*section)) {
                model.push_back(std::move(entry));
            }
        }
    }
    return model;
}

// Static. Walks one container's layout in order and rebuilds one entry per widget, recursing into
// group boxes for submenus.
TrayMenuModel BridgeWindow::renderedEntries(const QWidget& parent) {
    TrayMenuModel model;
    const QLayout* layout = parent.layout();
    for (int i = 0; i < layout->count(); ++i) {
        const QWidget* widget = layout->itemAt(i)->widget();
        if (const auto* group = qobject_cast<const QGroupBox*>(widget)) {
            MenuEntry entry =
                MenuEntry::submenu(shownText(group->title()), renderedEntries(*group));
            entry.enabled = group->isEnabled();
            model.push_back(std::move(entry));
            continue;
        }
        // QLabel derives from QFrame, so labels are excluded explicitly and only horizontal-line
        // frames count as separators.
        if (const auto* line = qobject_cast<const QFrame*>(widget);
            line != nullptr && line->frameShape() == QFrame::HLine &&
            qobject_cast<const QLabel*>(widget) == nullptr) {
            model.push_back(MenuEntry::separator());
            continue;
        }
        MenuEntry entry;
        entry.enabled = widget->isEnabled();
        if (const auto* label = qobject_cast<const QLabel*>(widget)) {
            // Labels keep their raw text, while button and group titles pass through shownText.
            entry.title = label->text().toStdString();
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
            entry.title = shownText(button->text());
            entry.action = static_cast<MenuAction>(button->property(actionProperty).toInt());
            entry.argument = button->property(argumentProperty).toString().toStdString();
            entry.shortcut = button->shortcut().toString(QKeySequence::PortableText).toStdString();
            // Only check boxes set a check mark; push buttons keep the entry's default.
            if (button->isCheckable()) {
                entry.checkMark =
                    button->isChecked() ? MenuEntry::CheckMark::on : MenuEntry::CheckMark::off;
            }
        }
        model.push_back(std::move(entry));
    }
    return model;
}

// show, raise and activateWindow together bring the window to the front and give it focus, even
// when it is already open behind other windows.
void BridgeWindow::present() {
    show();
    raise();
    activateWindow();
}

// The explanation box appears at most once, because farewell_ moves from due to told before the
// modal box opens. The close itself is accepted in every case.
void BridgeWindow::closeEvent(QCloseEvent* event) {
    if (farewell_ == Farewell::due) {
        farewell_ = Farewell::told;
        QMessageBox::information(
            this, QStringLiteral("Varnello Bridge"),
            QString::fromUtf8(operatorText(OperatorText::windowClosedKeepsRunning).data(),
                              static_cast<qsizetype>(
                                  operatorText(OperatorText::windowClosedKeepsRunning).size())));
    }
    event->accept();
}

} // namespace varnello
