#pragma once

#include "app/OSCBackupCommands.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace varnello {

class BridgeMonitors;

// The bridge on the user's session D-Bus: one well-known name per session, so that a
// second start finds the first, and `varnello-bridge status` asks it how it is doing.
//
// Interface orvane.TessaroBridge at /orvane/TessaroBridge:
//   ShowWindow() -> b   shows the window; false when there is none to show (the tray
//                       icon is visible, or the bridge runs as a service)
//   Status() -> s       the status report, one JSON object
//   ConnectedIPads() -> s
//                       the names of the iPads that said hello, as a JSON array of
//                       texts, from the server itself; the error
//                       orvane.TessaroBridge.Busy when it does not answer in time
//   MIDIDestinations() -> s               the named MIDI destinations and what the MIDI
//                                         system offers, one JSON object
//   ConnectMIDIDestination(s name) -> s   names one in the preferences, which the bridge
//   DisconnectMIDIDestination(s name) -> s  applies at once; what that did, as JSON
//   Watch() -> u        `varnello-bridge monitor`: the caller gets every event of the
//                       bridge as the signal Event(s), one JSON object, sent to it
//                       alone; the answer is how many may wait unacknowledged
//   Acknowledge(t)      the caller has received this many events
//   Unwatch()           no more events for the caller
//   signal Event(s)     see BridgeMonitors
//   AddOSCBackup(s), RemoveOSCBackup(s)
//                       adds or removes the backup "HOST:PORT" at once; a refusal
//                       is the error orvane.TessaroBridge.Refused with its text
namespace sessionbus {
inline constexpr const char* name = "orvane.TessaroBridge";
inline constexpr const char* path = "/orvane/TessaroBridge";
inline constexpr const char* interface = "orvane.TessaroBridge";
inline constexpr const char* busyError = "orvane.TessaroBridge.Busy";
inline constexpr const char* refusedError = "orvane.TessaroBridge.Refused";
} // namespace sessionbus

// Answers the interface's calls from the event loop. Main thread only.
class SessionBusService final : public QDBusVirtualObject {
public:
    // The `midi` command's calls; each answers one JSON object.
    struct MIDIDestinationCalls {
        std::function<std::string()> list;
        std::function<std::string(const std::string& name)> connect;
        std::function<std::string(const std::string& name)> disconnect;
    };
    // The refusal's text, or nothing when the change was made.
    using BackupChanger =
        std::function<std::optional<std::string>(OSCBackupChange change, const std::string& text)>;

    SessionBusService(std::function<bool()> showWindow, std::function<std::string()> status,
                      MIDIDestinationCalls midiDestinations, BackupChanger changeBackups);

    // Answers ConnectedIPads: given a function to call, later and on the main thread,
    // with the JSON text of the names. Unanswered after namesLimit, the call gets the
    // busy error instead.
    using IPadNamesSource = std::function<void(std::function<void(std::string json)> answer)>;
    static constexpr std::chrono::milliseconds namesLimit{2000};
    void setConnectedIPadsSource(IPadNamesSource source);

    enum class Registration { registered, nameTaken, noBus };

    // Exports the object and takes the name on `connection`, never replacing another
    // holder. The object stays exported while it lives.
    Registration registerOn(QDBusConnection connection);

    // The monitors' calls go to `monitors`, which must outlive the service.
    void serveMonitors(BridgeMonitors& monitors);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    void answerLater(const QDBusMessage& message, const QDBusConnection& connection);

    std::function<bool()> showWindow_;
    std::function<std::string()> status_;
    MIDIDestinationCalls midiDestinations_;
    BridgeMonitors* monitors_ = nullptr;
    BackupChanger changeBackups_;
    IPadNamesSource connectedIPads_;
};

// What a call to the bridge that holds the name got.
struct RunningBridgeAnswer {
    enum class Outcome { answered, notRunning, noAnswer, refused };
    Outcome outcome = Outcome::notRunning;
    // ShowWindow's answer, or Status's text, or why it was refused or not answered.
    bool shown = false;
    std::string text;
};

// Calls one method of the bridge holding the name on the session bus, with its one
// text argument when given, waiting at most `limit`. notRunning when there is no bus
// or no holder. Needs a QCoreApplication; main thread.
RunningBridgeAnswer callRunningBridge(const char* method, std::chrono::milliseconds limit,
                                      const std::optional<std::string>& argument = std::nullopt);

} // namespace varnello
