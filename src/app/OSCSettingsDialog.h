#pragma once

#include "app/OSCSettingsForm.h"

#include <QDialog>

class QLineEdit;
class QTableWidget;

namespace varnello {

// The OSC settings dialog: "OSC Output", its explanation, the host and UDP port
// fields in a two-row grid, then the backups as a table of host and UDP port,
// one row each, edited in place, with buttons to add and remove one; "Save" (the
// default) beside "Cancel". Main thread only.
class OSCSettingsDialog final : public QDialog {
public:
    explicit OSCSettingsDialog(const OSCSettingsForm& form);

    // The fields' texts as they stand.
    OSCSettingsForm form() const;

    // A new empty row at the end, its host cell open for typing.
    void addBackupRow();
    // The row of the current cell, if any.
    void removeCurrentBackupRow();

private:
    void appendRow(const OSCSettingsForm::BackupRow& row);

    QLineEdit* hostField_;
    QLineEdit* portField_;
    QTableWidget* backupTable_;
};

} // namespace varnello
