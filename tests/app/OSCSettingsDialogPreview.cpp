// A manual harness, not a test: shows the OSC settings dialog with a main
// destination and two backups, as a person opening it would see it, until it is
// closed. For photographing it: tray-shot --host none -- osc_settings_dialog_preview

#include "app/OSCSettingsDialog.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    varnello::OSCSettingsDialog dialog(varnello::OSCSettingsForm{
        "127.0.0.1", "9000", {{"10.0.0.2", "53000"}, {"backup-stage.example", "53000"}}});
    dialog.show();
    return application.exec();
}
