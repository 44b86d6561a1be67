/*
 * Serves the bridge's commands on the D-Bus session bus as a virtual object, and calls a running
 * bridge from another process. registerOn claims the object path and then the well-known name.
 * handleMessage first offers every message to the monitors given by serveMonitors, then matches
 * method calls of its own interface by member name and argument count against the callbacks given
 * at construction. ConnectedIPads is answered later by answerLater, with a time-out.
 * callRunningBridge is the client side: it sends one call and sorts the reply into a
 * RunningBridgeAnswer outcome.
 */
#include "app/SessionBusService.h"

#include "app/BridgeMonitors.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTimer>
#include <memory>
#include <optional>
#include <utility>

namespace varnello {

SessionBusService::SessionBusService(std::function<bool()> showWindow,
                                     std::function<std::string()> status,
                                     MIDIDestinationCalls midiDestinations,
                                     BackupChanger changeBackups)
    : showWindow_(std::move(showWindow)), status_(std::move(status)),
      midiDestinations_(std::move(midiDestinations)), changeBackups_(std::move(changeBackups)) {}

SessionBusService::Registration SessionBusService::registerOn(QDBusConnection connection) {
    if (!connection.isConnected()) {
        return Registration::noBus;
    }
    // A virtual object receives every message for the path through handleMessage, whatever its
    // member.
    if (!connection.registerVirtualObject(QString::fromLatin1(sessionbus::path), this)) {
        return Registration::noBus;
    }
    if (!connection.registerService(QString::fromLatin1(sessionbus::name))) {
        // If the name cannot be claimed, the object is unregistered again, so a failed
        // registration leaves nothing on the bus.
        connection.unregisterObject(QString::fromLatin1(sessionbus::path));
        // A bus that refuses for another reason leaves the name without an owner.
        return connection.interface()->isServiceRegistered(QString::fromLatin1(sessionbus::name))
                   ? Registration::nameTaken
                   : Registration::noBus;
    }
    return Registration::registered;
}

void SessionBusService::serveMonitors(BridgeMonitors& monitors) {
    monitors_ = &monitors;
}

// Describes the interface for introspecting clients. Its argument types must match what
// handleMessage checks: one string in for the connect, disconnect and backup calls, none for the
// others. Watch, Acknowledge, Unwatch and Event are not matched below, so only monitors_ can
// answer them.
QString SessionBusService::introspect(const QString&) const {
    return QStringLiteral(
               "<interface name=\"%1\">"
               "<method name=\"ShowWindow\"><arg type=\"b\" direction=\"out\"/></method>"
               "<method name=\"Status\"><arg type=\"s\" direction=\"out\"/></method>"
               "<method name=\"ConnectedIPads\"><arg type=\"s\" direction=\"out\"/></method>"
               "<method name=\"MIDIDestinations\">"
               "<arg type=\"s\" direction=\"out\"/></method>"
               "<method name=\"ConnectMIDIDestination\"><arg type=\"s\" direction=\"in\"/>"
               "<arg type=\"s\" direction=\"out\"/></method>"
               "<method name=\"DisconnectMIDIDestination\">"
               "<arg type=\"s\" direction=\"in\"/>"
               "<arg type=\"s\" direction=\"out\"/></method>"
               "<method name=\"Watch\"><arg type=\"u\" direction=\"out\"/></method>"
               "<method name=\"Acknowledge\"><arg type=\"t\" direction=\"in\"/></method>"
               "<method name=\"Unwatch\"/>"
               "<signal name=\"Event\"><arg type=\"s\"/></signal>"
               "<method name=\"AddOSCBackup\"><arg type=\"s\" direction=\"in\"/></method>"
               "<method name=\"RemoveOSCBackup\"><arg type=\"s\" direction=\"in\"/></method>"
               "</interface>")
        .arg(QString::fromLatin1(sessionbus::interface));
}

bool SessionBusService::handleMessage(const QDBusMessage& message,
                                      const QDBusConnection& connection) {
    // The monitors see every message first; whatever they handle goes no further.
    if (monitors_ != nullptr && monitors_->handle(message, connection)) {
        return true;
    }
    // Returning false leaves signals, replies and other interfaces' calls to the connection as
    // unhandled.
    if (message.type() != QDBusMessage::MethodCallMessage ||
        message.interface() != QString::fromLatin1(sessionbus::interface)) {
        return false;
    }
    // Returns true so that each branch can answer and report the message handled in one statement.
    const auto reply = [&](const std::string& text) {
        connection.send(message.createReply(QVariant(QString::fromStdString(text))));
        return true;
    };
    const QList<QVariant> arguments = message.arguments();
    // Methods with a single string argument. A member with no callback set, or an unknown one,
    // falls through to false.
    if (arguments.size() == 1 && arguments.front().typeId() == QMetaType::QString) {
        const std::string name = arguments.front().toString().toStdString();
        if (message.member() == QStringLiteral("ConnectMIDIDestination") &&
            midiDestinations_.connect) {
            return reply(midiDestinations_.connect(name));
        }
        if (message.member() == QStringLiteral("DisconnectMIDIDestination") &&
            midiDestinations_.disconnect) {
            return reply(midiDestinations_.disconnect(name));
        }
        const bool add = message.member() == QStringLiteral("AddOSCBackup");
        if ((add || message.member() == QStringLiteral("RemoveOSCBackup")) && changeBackups_) {
            const auto refusal =
                changeBackups_(add ? OSCBackupChange::add : OSCBackupChange::remove, name);
            // A refusal becomes an error reply named refusedError that carries its text; success
            // is an empty reply, which callRunningBridge counts as answered when it sent an
            // argument.
            connection.send(
                refusal ? message.createErrorReply(QString::fromLatin1(sessionbus::refusedError),
                                                   QString::fromStdString(*refusal))
                        : message.createReply());
            return true;
        }
        return false;
    }
    // Any other argument count or type matches no method here.
    if (!arguments.isEmpty()) {
        return false;
    }
    if (message.member() == QStringLiteral("MIDIDestinations") && midiDestinations_.list) {
        return reply(midiDestinations_.list());
    }
    if (message.member() == QStringLiteral("ShowWindow")) {
        connection.send(message.createReply(QVariant(showWindow_())));
        return true;
    }
    // Without a source set, ConnectedIPads is left unhandled.
    if (message.member() == QStringLiteral("ConnectedIPads") && connectedIPads_) {
        answerLater(message, connection);
        return true;
    }
    if (message.member() == QStringLiteral("Status")) {
        connection.send(message.createReply(QVariant(QString::fromStdString(status_()))));
        return true;
    }
    return false;
}

void SessionBusService::setConnectedIPadsSource(IPadNamesSource source) {
    connectedIPads_ = std::move(source);
}

void SessionBusService::answerLater(const QDBusMessage& message,
                                    const QDBusConnection& connection) {
    // A delayed reply keeps Qt from answering on return, so the reply can be sent after
    // handleMessage is done.
    message.setDelayedReply(true);
    // Whichever comes first answers: the names, or the time-out.
    auto pending = std::make_shared<std::optional<QDBusMessage>>(message);
    const auto answer = [connection, pending](std::optional<std::string> json) {
        // Both the timer and the source call this; the first empties pending, so the later one
        // finds nothing and returns. If the names come after namesLimit, for example, busyError
        // has already been sent and the names are dropped.
        if (!*pending) {
            return;
        }
        QDBusConnection bus = connection;
        bus.send(json ? (*pending)->createReply(QVariant(QString::fromStdString(*json)))
                      : (*pending)->createErrorReply(
                            QString::fromLatin1(sessionbus::busyError),
                            QStringLiteral("The bridge\u2019s server did not answer in time.")));
        pending->reset();
    };
    // With `this` as context, the time-out is dropped if the service is destroyed first.
    QTimer::singleShot(namesLimit, this, [answer] { answer(std::nullopt); });
    connectedIPads_([answer](std::string json) { answer(std::move(json)); });
}

RunningBridgeAnswer callRunningBridge(const char* method, std::chrono::milliseconds limit,
                                      const std::optional<std::string>& argument) {
    RunningBridgeAnswer answer;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() ||
        !bus.interface()->isServiceRegistered(QString::fromLatin1(sessionbus::name))) {
        // Without a bus or a registered owner of the name, the answer is returned as
        // default-constructed.
        return answer;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(sessionbus::name), QString::fromLatin1(sessionbus::path),
        QString::fromLatin1(sessionbus::interface), QString::fromLatin1(method));
    if (argument) {
        call << QString::fromStdString(*argument);
    }
    // Blocks this thread for at most `limit` milliseconds; a time-out comes back as an error
    // message.
    const QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(limit.count()));
    if (reply.type() == QDBusMessage::ErrorMessage &&
        reply.errorName() == QString::fromLatin1(sessionbus::refusedError)) {
        answer.outcome = RunningBridgeAnswer::Outcome::refused;
        answer.text = reply.errorMessage().toStdString();
        return answer;
    }
    // A method that takes an argument succeeds with an empty reply, so an empty reply after a call
    // with an argument is answered, with no value.
    if (argument && reply.type() == QDBusMessage::ReplyMessage && reply.arguments().isEmpty()) {
        answer.outcome = RunningBridgeAnswer::Outcome::answered;
        return answer;
    }
    // Errors other than refusals, time-outs and replies with an unexpected number of values all
    // count as no answer; the text carries the error message, if any.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        answer.outcome = RunningBridgeAnswer::Outcome::noAnswer;
        answer.text = reply.errorMessage().toStdString();
        return answer;
    }
    answer.outcome = RunningBridgeAnswer::Outcome::answered;
    const QVariant value = reply.arguments().front();
    // The value is read both ways: ShowWindow's boolean lands in shown, and the string methods'
    // text lands in text.
    answer.shown = value.toBool();
    answer.text = value.toString().toStdString();
    return answer;
}

} // namespace varnello
