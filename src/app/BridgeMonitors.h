#pragma once

#include "bridge/BridgeEventStream.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace varnello {

// The `varnello-bridge monitor` programs watching this bridge over the session bus.
// Each one that called Watch gets every event of the bridge's stream as the signal
// Event(s), sent to it alone, its JSON object as text (app/MonitorEventText). A
// monitor tells with Acknowledge how many it has received; one with `window` events
// sent and not acknowledged gets no more until it does: the rest are counted, and
// it is told their number (an event "lost") first thing when it catches up. So a
// monitor that stops reading holds at most `window` events in the bus, and never
// slows the bridge.
//
// Subscribed to the stream only while a monitor watches. A monitor that leaves the
// bus, or calls Unwatch, is forgotten. Main thread only.
class BridgeMonitors {
public:
    using StreamSource = std::function<std::shared_ptr<BridgeEventStream>()>;
    using CurrentState = std::function<BridgeEvent()>;

    static constexpr std::uint32_t window = 512;
    static constexpr std::size_t maximumMonitors = 16;

    // `stream`: the bridge's events, or null while it has none (a failed start);
    // `currentState`: the first event a new monitor gets, the listener's state.
    BridgeMonitors(StreamSource stream, CurrentState currentState);
    ~BridgeMonitors();

    BridgeMonitors(const BridgeMonitors&) = delete;
    BridgeMonitors& operator=(const BridgeMonitors&) = delete;

    // Answers Watch, Acknowledge and Unwatch on the bridge's interface; false for any
    // other message.
    bool handle(const QDBusMessage& message, const QDBusConnection& connection);

    std::size_t count() const noexcept { return monitors_.size(); }

private:
    struct Monitor {
        std::uint64_t sent = 0;
        std::uint64_t acknowledged = 0;
        // Left out since it was last told.
        std::uint64_t lost = 0;
    };

    QDBusMessage watch(const QDBusMessage& call, const QDBusConnection& connection);
    void acknowledge(const QString& name, std::uint64_t received);
    void forget(const QString& name);
    void deliver(const BridgeEvent& event);
    // Sends the lost count once the monitor has room for it.
    void tellLost(const QString& name, Monitor& monitor);
    void send(const QString& name, Monitor& monitor, const QString& json);
    void updateSubscription();

    StreamSource streamSource_;
    CurrentState currentState_;
    std::optional<QDBusConnection> connection_;
    std::unique_ptr<QDBusServiceWatcher> departures_;
    std::map<QString, Monitor> monitors_;
    std::shared_ptr<BridgeEventStream> stream_;
    std::optional<BridgeEventStream::Subscription> subscription_;
};

} // namespace varnello
