/*
 * Keeps the per-monitor bookkeeping for the session-bus monitors. handle routes each call: watch
 * admits a caller and lazily creates one watcher for departures, and deliver fans each stream
 * event out through send, which counts every signal against that caller's window. acknowledge
 * frees room and lets tellLost report the events that were dropped. forget and the destructor
 * remove callers, and updateSubscription holds a stream subscription only while the map is
 * non-empty.
 */
#include "app/BridgeMonitors.h"

#include "app/MonitorEventText.h"
#include "app/SessionBusService.h"

#include <QMetaType>
#include <algorithm>
#include <string>
#include <utility>

namespace varnello {

namespace {

const QString interfaceName = QString::fromLatin1(sessionbus::interface);

// Compact JSON; text that is not valid UTF-8 is replaced rather than making dump throw.
QString jsonText(const BridgeEvent& event) {
    return QString::fromStdString(monitorEventJson(event).dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void replyIfAsked(const QDBusMessage& call, const QDBusConnection& connection) {
    if (call.isReplyRequired()) {
        connection.send(call.createReply());
    }
}

} // namespace

BridgeMonitors::BridgeMonitors(StreamSource stream, CurrentState currentState)
    : streamSource_(std::move(stream)), currentState_(std::move(currentState)) {}

// Emptying the map first lets updateSubscription unsubscribe, so the stream cannot call deliver on
// a destroyed object.
BridgeMonitors::~BridgeMonitors() {
    monitors_.clear();
    updateSubscription();
}

bool BridgeMonitors::handle(const QDBusMessage& message, const QDBusConnection& connection) {
    if (message.type() != QDBusMessage::MethodCallMessage || message.interface() != interfaceName) {
        return false;
    }
    const QString member = message.member();
    const QList<QVariant> arguments = message.arguments();
    if (member == QStringLiteral("Watch") && arguments.isEmpty()) {
        // The reply goes out before the current state, so a monitor sees its Watch answered before
        // its first Event. A refused caller is not in the map and gets no state, while a repeated
        // Watch gets the state again.
        connection.send(watch(message, connection));
        if (const auto found = monitors_.find(message.service()); found != monitors_.end()) {
            send(found->first, found->second, jsonText(currentState_()));
        }
        return true;
    }
    // The count must arrive as an unsigned 64-bit bus value; any other form falls through as
    // unhandled.
    if (member == QStringLiteral("Acknowledge") && arguments.size() == 1 &&
        arguments.front().metaType().id() == QMetaType::ULongLong) {
        acknowledge(message.service(), arguments.front().toULongLong());
        replyIfAsked(message, connection);
        return true;
    }
    if (member == QStringLiteral("Unwatch") && arguments.isEmpty()) {
        forget(message.service());
        replyIfAsked(message, connection);
        return true;
    }
    return false;
}

QDBusMessage BridgeMonitors::watch(const QDBusMessage& call, const QDBusConnection& connection) {
    const QString name = call.service();
    if (!monitors_.contains(name)) {
        // A name already in the map skips straight to the reply with its counters kept, so the
        // limit applies only to new names.
        if (monitors_.size() >= maximumMonitors) {
            return call.createErrorReply(
                QStringLiteral("orvane.TessaroBridge.TooManyMonitors"),
                QStringLiteral("%1 monitors watch this bridge already.").arg(maximumMonitors));
        }
        // The first admitted monitor stores the connection that send uses, so every monitor in the
        // map has a connection to be sent on.
        if (!departures_) {
            connection_ = connection;
            departures_ = std::make_unique<QDBusServiceWatcher>(
                QString(), connection, QDBusServiceWatcher::WatchForUnregistration);
            QObject::connect(departures_.get(), &QDBusServiceWatcher::serviceUnregistered,
                             departures_.get(), [this](const QString& gone) { forget(gone); });
        }
        departures_->addWatchedService(name);
        monitors_.emplace(name, Monitor{});
        updateSubscription();
    }
    // The reply carries the window, so the monitor knows how many unacknowledged events it may
    // hold.
    return call.createReply(QVariant::fromValue(window));
}

void BridgeMonitors::acknowledge(const QString& name, std::uint64_t received) {
    const auto found = monitors_.find(name);
    if (found == monitors_.end()) {
        return;
    }
    Monitor& monitor = found->second;
    // The acknowledgement is clamped to what was sent and never lowered. With 600 sent, an
    // acknowledgement of 700 counts as 600, and a later 550 leaves it at 600.
    monitor.acknowledged = std::max(monitor.acknowledged, std::min(received, monitor.sent));
    tellLost(name, monitor);
}

void BridgeMonitors::forget(const QString& name) {
    // An unknown name, such as one that called Unwatch and then left the bus, is ignored.
    if (monitors_.erase(name) == 0) {
        return;
    }
    if (departures_) {
        departures_->removeWatchedService(name);
    }
    updateSubscription();
}

void BridgeMonitors::deliver(const BridgeEvent& event) {
    // Made once for all, and only when one of them has room for it.
    std::optional<QString> json;
    for (auto& [name, monitor] : monitors_) {
        // With 700 sent and 188 acknowledged, 512 are outstanding, equal to the window, so this
        // event is only counted as lost.
        if (monitor.sent - monitor.acknowledged >= window) {
            ++monitor.lost;
            continue;
        }
        if (!json) {
            json = jsonText(event);
        }
        send(name, monitor, *json);
    }
}

void BridgeMonitors::tellLost(const QString& name, Monitor& monitor) {
    // The lost notice itself takes a window slot, so it goes out only when one is free. It is
    // checked only on acknowledgement, so the count is told as soon as the monitor catches up.
    if (monitor.lost == 0 || monitor.sent - monitor.acknowledged >= window) {
        return;
    }
    const BridgeEvent lost{std::chrono::system_clock::now(), EventsLost{monitor.lost}};
    monitor.lost = 0;
    send(name, monitor, jsonText(lost));
}

void BridgeMonitors::send(const QString& name, Monitor& monitor, const QString& json) {
    // A targeted signal reaches only that unique name, not every listener on the bus.
    QDBusMessage signal = QDBusMessage::createTargetedSignal(
        name, QString::fromLatin1(sessionbus::path), interfaceName, QStringLiteral("Event"));
    signal << json;
    connection_->send(signal);
    ++monitor.sent;
}

void BridgeMonitors::updateSubscription() {
    if (!monitors_.empty() && !subscription_) {
        stream_ = streamSource_();
        // A null stream (no coordinator) leaves no subscription; another attempt is made at the
        // next watch or forget while monitors remain.
        if (stream_) {
            subscription_ =
                stream_->subscribe([this](const BridgeEvent& event) { deliver(event); });
        }
    } else if (monitors_.empty() && subscription_) {
        stream_->unsubscribe(*subscription_);
        subscription_.reset();
        stream_.reset();
    }
}

} // namespace varnello
