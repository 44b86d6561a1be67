/*
 * Runs the monitor command. It builds a Qt core application and a MonitorClient on the session bus
 * that hands each event to print and, when the bridge leaves the bus, ends the event loop with 0.
 * The outcome of start picks the exit code (3 for no bridge, 1 for no answer) before any event
 * loop runs. Only once watching is the termination-signal handler created, and that handler stops
 * the client before it leaves the loop.
 */
#include "app/MonitorCommand.h"

#include "app/DBusDesktopNotifier.h"
#include "app/MonitorClient.h"
#include "app/MonitorEventText.h"
#include "app/OperatorText.h"
#include "app/TerminationSignals.h"

#include <QCoreApplication>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace varnello {

namespace {

// One line per event, written out at once: whoever reads the stream sees each
// event as it happens.
void print(const std::string& json, bool asJson) {
    std::string line;
    if (asJson) {
        line = json;
    } else {
        // An event that does not parse, or cannot be shown as a line, is printed as received
        // rather than dropped.
        try {
            line = monitorEventLine(nlohmann::json::parse(json));
        } catch (const nlohmann::json::exception&) {
            line = json;
        }
    }
    // The newline and a flush per event let a reader on a pipe get each line as soon as it
    // arrives.
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int runMonitorCommand(int& argc, char** argv, bool json) {
    QCoreApplication application(argc, argv);
    MonitorClient client(
        QDBusConnection::sessionBus(), [json](const std::string& event) { print(event, json); },
        [] {
            std::fprintf(stderr, "%s\n", operatorText(OperatorText::monitoredBridgeStopped).data());
            QCoreApplication::exit(0);
        });
    std::string problem;
    switch (client.start(DBusDesktopNotifier::answerLimit, problem)) {
    case MonitorClient::Outcome::notRunning:
        std::fprintf(stderr, "%s\n", operatorText(OperatorText::notRunning).data());
        return 3;
    case MonitorClient::Outcome::noAnswer:
        std::fprintf(stderr, "%s (%s)\n",
                     operatorText(OperatorText::noAnswerFromRunningBridge).data(), problem.c_str());
        return 1;
    case MonitorClient::Outcome::watching:
        break;
    }
    // The note is written only when standard output is a terminal, so a redirected stream gets no
    // note even on standard error.
    if (::isatty(STDOUT_FILENO) != 0) {
        std::fprintf(stderr, "%s\n", operatorText(OperatorText::monitorWatching).data());
    }
    // Declared after client, so it is destroyed first and its handler never runs against a
    // destroyed client; stop comes before exit so the bridge is asked to unwatch while the client
    // still exists.
    TerminationSignals terminationSignals([&client](int) {
        client.stop();
        QCoreApplication::exit(0);
    });
    return QCoreApplication::exec();
}

} // namespace varnello
