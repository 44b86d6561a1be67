#include "app/BridgeWindow.h"

#include "app/MenuText.h"
#include "app/OperatorText.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

namespace varnello {

namespace {

const char* const actionProperty = "varnelloMenuAction";
const char* const argumentProperty = "varnelloMenuArgument";

} // namespace

BridgeWindow::BridgeWindow(ActionHandler onAction)
    : onAction_(std::move(onAction)), layout_(new QVBoxLayout(this)) {
    setWindowTitle(QStringLiteral("Varnello Bridge"));
    setMinimumWidth(320);
}

void BridgeWindow::showModel(const TrayMenuModel& model) {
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
    // Above the addresses' section.
    layout_->insertWidget(0, entries_);
    adjustSize();
}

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
        layout_->addWidget(addresses_);
    }
    adjustSize();
}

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
    button->setProperty(actionProperty, static_cast<int>(entry.action));
    if (!entry.argument.empty()) {
        button->setProperty(argumentProperty, QString::fromStdString(entry.argument));
    }
    if (!entry.shortcut.empty()) {
        button->setShortcut(QKeySequence::fromString(QString::fromStdString(entry.shortcut),
                                                     QKeySequence::PortableText));
    }
    const MenuAction chosen = entry.action;
    const std::string argument = entry.argument;
    QObject::connect(button, &QAbstractButton::clicked, this, [this, chosen, argument] {
        // Queued: the action may replace these very widgets.
        QMetaObject::invokeMethod(
            this,
            [this, chosen, argument] {
                if (onAction_) {
                    onAction_(chosen, argument);
                }
            },
            Qt::QueuedConnection);
    });
    layout.addWidget(button);
}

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
        if (const auto* line = qobject_cast<const QFrame*>(widget);
            line != nullptr && line->frameShape() == QFrame::HLine &&
            qobject_cast<const QLabel*>(widget) == nullptr) {
            model.push_back(MenuEntry::separator());
            continue;
        }
        MenuEntry entry;
        entry.enabled = widget->isEnabled();
        if (const auto* label = qobject_cast<const QLabel*>(widget)) {
            entry.title = label->text().toStdString();
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
            entry.title = shownText(button->text());
            entry.action = static_cast<MenuAction>(button->property(actionProperty).toInt());
            entry.argument = button->property(argumentProperty).toString().toStdString();
            entry.shortcut = button->shortcut().toString(QKeySequence::PortableText).toStdString();
            if (button->isCheckable()) {
                entry.checkMark =
                    button->isChecked() ? MenuEntry::CheckMark::on : MenuEntry::CheckMark::off;
            }
        }
        model.push_back(std::move(entry));
    }
    return model;
}

void BridgeWindow::present() {
    show();
    raise();
    activateWindow();
}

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
