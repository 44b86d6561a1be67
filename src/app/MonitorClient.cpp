/*
 * Follows a running bridge's Event signals over the session bus and acknowledges them in batches.
 * start finds the bridge's unique owner name, subscribes to Event, then calls Watch, which returns
 * the window. receive counts each event and either acknowledges at once or arms a timer; stop
 * sends Unwatch. received_ and acknowledged_ are shared by receive, the timer and acknowledge. A
 * service watcher calls onBridgeGone when the bridge's name leaves the bus.
 */
#include "app/MonitorClient.h"

#include "app/SessionBusService.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <utility>

namespace varnello {

namespace {

QDBusMessage bridgeCall(const QString& bridge, const char* method) {
    return QDBusMessage::createMethodCall(bridge, QString::fromLatin1(sessionbus::path),
                                          QString::fromLatin1(sessionbus::interface),
                                          QString::fromLatin1(method));
}

} // namespace

MonitorClient::MonitorClient(QDBusConnection bus, EventHandler onEvent,
                             std::function<void()> onBridgeGone)
    : bus_(std::move(bus)), onEvent_(std::move(onEvent)), onBridgeGone_(std::move(onBridgeGone)),
      departure_(QString::fromLatin1(sessionbus::name), bus_,
                 QDBusServiceWatcher::WatchForUnregistration) {
    // Single-shot: one delayed acknowledgement for each quiet spell.
    acknowledgeTimer_.setSingleShot(true);
    acknowledgeTimer_.setInterval(static_cast<int>(acknowledgeDelay.count()));
    QObject::connect(&acknowledgeTimer_, &QTimer::timeout, this, [this] { acknowledge(); });
    QObject::connect(&departure_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        if (onBridgeGone_) {
            onBridgeGone_();
        }
    });
}

MonitorClient::Outcome MonitorClient::start(std::chrono::milliseconds limit, std::string& problem) {
    if (!bus_.isConnected()) {
        return Outcome::notRunning;
    }
    const QDBusReply<QString> owner =
        bus_.interface()->serviceOwner(QString::fromLatin1(sessionbus::name));
    if (!owner.isValid()) {
        return Outcome::notRunning;
    }
    // The unique owner name is kept, so the subscription and the calls are tied to this bridge
    // process.
    bridge_ = owner.value();
    // Before Watch, so that no event sent after its answer goes unheard.
    if (!bus_.connect(bridge_, QString::fromLatin1(sessionbus::path),
                      QString::fromLatin1(sessionbus::interface), QStringLiteral("Event"), this,
                      SLOT(receive(QString)))) {
        // The bus's own message is handed back to the caller.
        problem = bus_.lastError().message().toStdString();
        return Outcome::noAnswer;
    }
    const QDBusMessage reply =
        bus_.call(bridgeCall(bridge_, "Watch"), QDBus::Block, static_cast<int>(limit.count()));
    // The reply must carry exactly one argument, a nonzero window; a window of zero is treated as
    // no answer.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
        reply.arguments().front().toUInt() == 0) {
        problem = reply.errorMessage().toStdString();
        return Outcome::noAnswer;
    }
    window_ = reply.arguments().front().toUInt();
    return Outcome::watching;
}

void MonitorClient::stop() {
    // bridge_ is set as soon as an owner is found, so Unwatch is sent whenever start got that far.
    // The blocking call is bounded by unwatchLimit.
    if (!bridge_.isEmpty()) {
        bus_.call(bridgeCall(bridge_, "Unwatch"), QDBus::Block,
                  static_cast<int>(unwatchLimit.count()));
    }
}

void MonitorClient::receive(const QString& json) {
    // Counted before the handler runs.
    ++received_;
    if (onEvent_) {
        onEvent_(json.toStdString());
    }
    // A quarter of the window at once, the rest a little later: the bridge never
    // waits for acknowledgements of a monitor that keeps up.
    if (received_ - acknowledged_ >= window_ / 4) {
        // Example: with a window of 64, 16 unacknowledged events trigger an acknowledgement at
        // once; fewer leave it to the timer.
        acknowledge();
    } else if (!acknowledgeTimer_.isActive()) {
        // Not restarted while running, so the delay counts from the first unacknowledged event,
        // not the latest.
        acknowledgeTimer_.start();
    }
}

void MonitorClient::acknowledge() {
    // Stopping here covers both paths, so a pending timer cannot send a second acknowledgement for
    // the same events.
    acknowledgeTimer_.stop();
    if (received_ == acknowledged_) {
        return;
    }
    QDBusMessage call = bridgeCall(bridge_, "Acknowledge");
    // Sends the running total, not the count since the last acknowledgement: after 16 events and
    // then 5 more, the second call carries 21.
    call << QVariant::fromValue<qulonglong>(received_);
    // Sent without waiting for a reply.
    bus_.send(call);
    acknowledged_ = received_;
}

} // namespace varnello
