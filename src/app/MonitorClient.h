#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace varnello {

// The session-bus side of `varnello-bridge monitor`: watches the bridge that holds
// the name, receives its events (the signal Event(s), see BridgeMonitors) and
// acknowledges them as they are handled, so that the bridge sends on. A monitor
// that stops handling them stops acknowledging, and the bridge leaves the rest out
// and tells how many. Needs a QCoreApplication; main thread only.
class MonitorClient final : public QObject {
    Q_OBJECT

public:
    enum class Outcome { watching, notRunning, noAnswer };
    // Each event's JSON object, as received.
    using EventHandler = std::function<void(const std::string& json)>;

    static constexpr std::chrono::milliseconds acknowledgeDelay{100};
    static constexpr std::chrono::milliseconds unwatchLimit{1000};

    // `onBridgeGone`: the bridge left the bus.
    MonitorClient(QDBusConnection bus, EventHandler onEvent, std::function<void()> onBridgeGone);

    // Starts receiving, then asks to watch, waiting at most `limit`; `problem` says
    // why not, with noAnswer.
    Outcome start(std::chrono::milliseconds limit, std::string& problem);
    // Asks for no more events, waiting at most unwatchLimit; a monitor that ends
    // without it is forgotten all the same once it leaves the bus.
    void stop();

public Q_SLOTS:
    void receive(const QString& json);

private:
    void acknowledge();

    QDBusConnection bus_;
    EventHandler onEvent_;
    std::function<void()> onBridgeGone_;
    QDBusServiceWatcher departure_;
    QTimer acknowledgeTimer_;
    // The unique name of the bridge watched.
    QString bridge_;
    std::uint32_t window_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t acknowledged_ = 0;
};

} // namespace varnello
