/*
 * A Qt dialog that edits an OSCSettingsForm. The constructor copies the form's host, port and
 * backup rows into two line edits and a two-column table, lays them out with the form's texts and
 * sizes, and wires the buttons. Add and remove change only the table, and Save or Cancel only
 * close the dialog. form() reads the current contents back into a new form, so nothing reaches the
 * caller until it calls form().
 */
#include "app/OSCSettingsDialog.h"

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace varnello {

namespace {

QString qText(std::string_view text) {
    // Uses the view's length, so the text needs no terminating null.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* boldLabel(std::string_view text) {
    // Created without a parent; adding it to a layout that is set on the dialog makes the dialog
    // its parent.
    auto* label = new QLabel(qText(text));
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    return label;
}

constexpr int hostColumn = 0;
constexpr int portColumn = 1;
// Rows the table is tall enough to show before it scrolls.
constexpr int visibleBackupRows = 4;

} // namespace

OSCSettingsDialog::OSCSettingsDialog(const OSCSettingsForm& form)
    : hostField_(new QLineEdit(QString::fromStdString(form.hostText))),
      portField_(new QLineEdit(QString::fromStdString(form.portText))),
      backupTable_(new QTableWidget(0, 2)) {
    setWindowTitle(qText(OSCSettingsForm::messageText));

    auto* message = boldLabel(OSCSettingsForm::messageText);
    auto* informative = new QLabel(qText(OSCSettingsForm::informativeText));
    informative->setWordWrap(true);

    hostField_->setPlaceholderText(qText(OSCSettingsForm::hostPlaceholder));
    portField_->setPlaceholderText(qText(OSCSettingsForm::portPlaceholder));
    hostField_->setFixedWidth(OSCSettingsForm::fieldColumnWidth);
    portField_->setFixedWidth(OSCSettingsForm::fieldColumnWidth);

    auto* grid = new QGridLayout;
    grid->setVerticalSpacing(OSCSettingsForm::rowSpacing);
    grid->addWidget(new QLabel(qText(OSCSettingsForm::hostLabel)), 0, 0,
                    Qt::AlignTrailing | Qt::AlignVCenter);
    grid->addWidget(hostField_, 0, 1);
    grid->addWidget(new QLabel(qText(OSCSettingsForm::portLabel)), 1, 0,
                    Qt::AlignTrailing | Qt::AlignVCenter);
    grid->addWidget(portField_, 1, 1);
    grid->setColumnMinimumWidth(1, OSCSettingsForm::fieldColumnWidth);

    backupTable_->setHorizontalHeaderLabels(
        {qText(OSCSettingsForm::hostLabel), qText(OSCSettingsForm::portLabel)});
    backupTable_->verticalHeader()->setVisible(false);
    backupTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
    backupTable_->setSelectionMode(QAbstractItemView::SingleSelection);
    backupTable_->horizontalHeader()->setSectionResizeMode(hostColumn, QHeaderView::Stretch);
    backupTable_->horizontalHeader()->setSectionResizeMode(portColumn,
                                                           QHeaderView::ResizeToContents);
    // Header height plus four default rows plus the frame on both sides: with a 30-pixel header,
    // 30-pixel rows and a 1-pixel frame this gives 30 + 120 + 2 = 152.
    backupTable_->setMinimumHeight(backupTable_->horizontalHeader()->sizeHint().height() +
                                   visibleBackupRows *
                                       backupTable_->verticalHeader()->defaultSectionSize() +
                                   2 * backupTable_->frameWidth());
    // Rows are filled in the form's order, so form() returns them in that order unless rows are
    // added or removed.
    for (const auto& row : form.backups) {
        appendRow(row);
    }
    auto* backupsInformative = new QLabel(qText(OSCSettingsForm::backupsInformativeText));
    backupsInformative->setWordWrap(true);
    auto* add = new QPushButton(qText(OSCSettingsForm::addBackupButton));
    auto* remove = new QPushButton(qText(OSCSettingsForm::removeBackupButton));
    // Return in a cell saves the dialog only through "Save", never through these.
    add->setAutoDefault(false);
    remove->setAutoDefault(false);
    connect(add, &QPushButton::clicked, this, [this] { addBackupRow(); });
    connect(remove, &QPushButton::clicked, this, [this] { removeCurrentBackupRow(); });
    auto* backupButtons = new QHBoxLayout;
    backupButtons->addWidget(add);
    backupButtons->addWidget(remove);
    backupButtons->addStretch();

    auto* save = new QPushButton(qText(OSCSettingsForm::saveButton));
    auto* cancel = new QPushButton(qText(OSCSettingsForm::cancelButton));
    // Save is the default button, so Return in a line edit saves the dialog.
    save->setDefault(true);
    connect(save, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(cancel);

    // Passing this sets the layout on the dialog, which reparents every widget added below to it.
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(message);
    layout->addWidget(informative);
    layout->addLayout(grid);
    layout->addSpacing(OSCSettingsForm::rowSpacing);
    layout->addWidget(boldLabel(OSCSettingsForm::backupsLabel));
    layout->addWidget(backupsInformative);
    layout->addWidget(backupTable_);
    layout->addLayout(backupButtons);
    layout->addLayout(buttons);
}

void OSCSettingsDialog::appendRow(const OSCSettingsForm::BackupRow& row) {
    const int index = backupTable_->rowCount();
    // Both cells get an item, with empty text for a new row, so form() finds text in each of them.
    backupTable_->insertRow(index);
    backupTable_->setItem(index, hostColumn,
                          new QTableWidgetItem(QString::fromStdString(row.hostText)));
    backupTable_->setItem(index, portColumn,
                          new QTableWidgetItem(QString::fromStdString(row.portText)));
}

void OSCSettingsDialog::addBackupRow() {
    // An empty row is appended and its host cell is opened for editing at once; the port cell
    // stays empty until something is typed.
    appendRow({});
    const int index = backupTable_->rowCount() - 1;
    backupTable_->setCurrentCell(index, hostColumn);
    backupTable_->editItem(backupTable_->item(index, hostColumn));
}

void OSCSettingsDialog::removeCurrentBackupRow() {
    const int index = backupTable_->currentRow();
    // currentRow is -1 when no cell is current, and then nothing is removed.
    if (index >= 0) {
        backupTable_->removeRow(index);
    }
}

OSCSettingsForm OSCSettingsDialog::form() const {
    // Host, port and every row are taken as typed, empty rows included; nothing is checked here.
    OSCSettingsForm form{hostField_->text().toStdString(), portField_->text().toStdString()};
    for (int row = 0; row < backupTable_->rowCount(); ++row) {
        const auto text = [this, row](int column) {
            const QTableWidgetItem* item = backupTable_->item(row, column);
            // A missing item reads as empty text.
            return item != nullptr ? item->text().toStdString() : std::string();
        };
        form.backups.push_back({text(hostColumn), text(portColumn)});
    }
    return form;
}

} // namespace varnello
