/*
 * Runs the doctor: it fills a DoctorContext from the session bridge's status and the standard file
 * locations, runs every check, and prints text or one JSON line to standard output. The exit
 * status comes from the results; if a check still runs on its thread, the process ends at once.
 */
#include "app/DoctorCommand.h"

#include "app/DoctorChecks.h"
#include "app/DoctorReport.h"
#include "app/DoctorRunner.h"
#include "app/SessionBusService.h"
#include "core/JsonFilePreferenceStore.h"
#include "ledger/CommandLedger.h"
#include "ledger/PosixLedgerFileSystem.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace varnello {

namespace {

constexpr std::chrono::milliseconds bridgeAnswerLimit{3000};

// What the bridge of this session says of itself; asked before the checks start.
void askRunningBridge(DoctorContext& context) {
    // A holder of the bus name that does not answer within 3 s, or refuses, counts as silent, and
    // its reason is kept for the bridge check.
    const RunningBridgeAnswer answer = callRunningBridge("Status", bridgeAnswerLimit);
    switch (answer.outcome) {
    case RunningBridgeAnswer::Outcome::notRunning:
        context.bridge = DoctorContext::Bridge::none;
        return;
    case RunningBridgeAnswer::Outcome::noAnswer:
    case RunningBridgeAnswer::Outcome::refused:
        context.bridge = DoctorContext::Bridge::silent;
        context.silence = answer.text;
        return;
    case RunningBridgeAnswer::Outcome::answered:
        break;
    }
    // Parsing without exceptions turns malformed text into a discarded value, which the object
    // test below reports as a silent bridge.
    context.status = nlohmann::json::parse(answer.text, nullptr, false);
    if (!context.status.is_object()) {
        context.bridge = DoctorContext::Bridge::silent;
        context.silence = "its status is not a JSON object";
        return;
    }
    context.bridge = DoctorContext::Bridge::running;
    // The pid comes from the bus daemon; without it the descriptor check judges this process's own
    // limit.
    const auto pid = QDBusConnection::sessionBus().interface()->servicePid(
        QString::fromLatin1(sessionbus::name));
    if (pid.isValid() && pid.value() > 0) {
        context.bridgePid = static_cast<pid_t>(pid.value());
    }
}

} // namespace

int runDoctorCommand(int& argc, char** argv, bool json) {
    QCoreApplication application(argc, argv);
    auto context = std::make_shared<DoctorContext>();
    askRunningBridge(*context);
    context->preferencesFile = JsonFilePreferenceStore::defaultFile();
    PosixLedgerFileSystem fileSystem;
    context->ledgerFolder = CommandLedger::standardFile(fileSystem).parent_path();

    const DoctorRun run = runDoctorChecks(doctorChecks(context));
    const std::string report =
        json ? doctorReportJson(run.results).dump() + "\n" : doctorReportText(run.results);
    std::fputs(report.c_str(), stdout);
    const int status = doctorExitStatus(run.results);
    if (run.leftRunning) {
        // A check still hangs on its thread (a resolver, a daemon): nothing can stop
        // it, and nothing may be destroyed under it.
        std::fflush(nullptr);
        // _Exit runs no destructors or exit handlers and does not flush stdio, which is why the
        // flush comes first.
        std::_Exit(status);
    }
    return status;
}

} // namespace varnello
