/*
 * Turns bridge events into the monitor's JSON shape and turns that JSON into one human-readable
 * line. monitorEventJson sets "event" and "time" first, then addFields visits the event's variant
 * and fills in the kind's name and fields, using null where a value is missing or empty.
 * monitorEventLine works from a parsed object: it reads the UTC time back as a local time of day,
 * and describe picks the kind's word and text from the fields by name. If a field has the wrong
 * JSON type while describing, the line falls back to the time and a dump of the whole object, so
 * every object still yields a line.
 */
#include "app/MonitorEventText.h"

#include "support/TimeText.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

namespace varnello {

namespace {

// Merges the lambdas into one visitor for std::visit; the deduction guide lets Overloaded{...} be
// written without template arguments.
template <typename... Kinds> struct Overloaded : Kinds... { using Kinds::operator()...; };
template <typename... Kinds> Overloaded(Kinds...) -> Overloaded<Kinds...>;

// Milliseconds with three decimals: whole microseconds.
double milliseconds(std::chrono::nanoseconds duration) {
    // Rounds to whole microseconds first, then divides: 12345678 ns gives 12345.678, rounded to
    // 12346, then 12.346 ms.
    return std::round(static_cast<double>(duration.count()) / 1000.0) / 1000.0;
}

template <typename Value> nlohmann::ordered_json orNull(const std::optional<Value>& value) {
    // An empty optional becomes JSON null, so the key is still written.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

const char* listenerStateName(BridgeServerState::Case state) {
    switch (state) {
    case BridgeServerState::Case::ready:
        return "ready";
    case BridgeServerState::Case::waiting:
        return "waiting";
    case BridgeServerState::Case::failed:
        return "failed";
    case BridgeServerState::Case::stopped:
        return "stopped";
    case BridgeServerState::Case::starting:
        return "starting";
    }
    // Reached only for a value outside the listed cases, such as one cast from an integer.
    return "stopped";
}

const char* midiOutputStateName(MIDIConnectionState state) {
    // Any state other than lost reads as back.
    return state == MIDIConnectionState::lost ? "lost" : "back";
}

// The fields of each kind, after "event" and "time".
void addFields(nlohmann::ordered_json& json, const BridgeEvent::What& what) {
    std::visit(Overloaded{
                   [&json](const IPadConnected& connected) {
                       json["event"] = "connected";
                       json["connection"] = connected.connection.text();
                       // An empty address is sent as null rather than as an empty string; describe
                       // then shows its placeholder.
                       json["address"] = connected.address.empty()
                                             ? nlohmann::ordered_json()
                                             : nlohmann::ordered_json(connected.address);
                   },
                   [&json](const IPadSaidHello& hello) {
                       json["event"] = "hello";
                       json["connection"] = hello.connection.text();
                       json["iPad"] = hello.displayName;
                   },
                   [&json](const IPadDisconnected& disconnected) {
                       json["event"] = "disconnected";
                       json["connection"] = disconnected.connection.text();
                       json["iPad"] = orNull(disconnected.displayName);
                   },
                   [&json](const CommandAnswered& command) {
                       json["event"] = "command";
                       // A command without a connection gets null here, and connectionTag is not
                       // used for commands.
                       json["connection"] = command.connection
                                                ? nlohmann::ordered_json(command.connection->text())
                                                : nlohmann::ordered_json();
                       json["iPad"] = orNull(command.iPad);
                       json["id"] = command.id.text();
                       json["payload"] = shortPayloadText(command.payload);
                       json["answer"] = wireValue(command.status);
                       json["detail"] = orNull(command.detail);
                       // Null when toOutput is empty; commandLine then leaves the output time out,
                       // while msToAnswer below is always a number.
                       json["msToOutput"] =
                           command.toOutput
                               ? nlohmann::ordered_json(milliseconds(*command.toOutput))
                               : nlohmann::ordered_json();
                       json["msToAnswer"] = milliseconds(command.toAnswer);
                   },
                   [&json](const MIDIOutputChanged& midi) {
                       json["event"] = "midiOutput";
                       json["state"] = midiOutputStateName(midi.state);
                       json["status"] = midi.status;
                   },
                   [&json](const MIDIDestinationChanged& changed) {
                       const MIDIDestinationStatus& destination = changed.destination;
                       json["event"] = "midiDestination";
                       json["name"] = destination.name;
                       json["state"] = midiDestinationStateName(destination.state);
                       json["text"] = midiDestinationLine(destination);
                       json["address"] = destination.address.empty()
                                             ? nlohmann::ordered_json()
                                             : nlohmann::ordered_json(destination.address);
                       json["refusal"] = destination.refusal.empty()
                                             ? nlohmann::ordered_json()
                                             : nlohmann::ordered_json(destination.refusal);
                   },
                   [&json](const ListenerChanged& listener) {
                       json["event"] = "listener";
                       json["state"] = listenerStateName(listener.state.kind());
                       json["text"] = listener.state.statusText();
                       // The port is written only in the ready state; every other state sends
                       // null.
                       json["port"] = listener.state.kind() == BridgeServerState::Case::ready
                                          ? nlohmann::ordered_json(listener.state.port())
                                          : nlohmann::ordered_json();
                   },
                   [&json](const LedgerFillPassed& ledger) {
                       json["event"] = "ledgerFill";
                       json["percent"] = ledger.percent;
                       json["insertions"] = ledger.fill.insertionCount;
                       json["maximum"] = ledger.fill.maximumInsertions;
                   },
                   [&json](const EventsLost& lost) {
                       json["event"] = "lost";
                       json["count"] = lost.count;
                   },
               },
               what);
}

// The time back from its UTC text; nothing when it is not one.
std::optional<std::chrono::system_clock::time_point> parseUtcTimestamp(const std::string& text) {
    // Zero-initialised so the fields sscanf does not fill hold 0 when timegm reads them.
    std::tm utc{};
    int millis = 0;
    char zone = 0;
    // All eight conversions must succeed and the character after the milliseconds must be Z, so a
    // text with an offset or without milliseconds yields nothing.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &millis, &zone) != 8 ||
        zone != 'Z') {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0; timegm reads the fields as UTC rather than
    // local time.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(timegm(&utc)) + std::chrono::milliseconds(millis);
}

// The named field of an event object; null when it has none.
const nlohmann::json& field(const nlohmann::json& event, const char* name) {
    // A static null, so the returned reference stays valid after the function returns.
    static const nlohmann::json absent;
    const auto found = event.find(name);
    return found != event.end() ? *found : absent;
}

// Any non-string value, null included, gives `absent`, so a missing field shows as its
// placeholder.
std::string text(const nlohmann::json& value, const char* absent = "") {
    return value.is_string() ? value.get<std::string>() : std::string(absent);
}

// "12.345 ms".
std::string millisecondsText(const nlohmann::json& value) {
    char shown[40];
    // get<double> throws for a non-number, a missing field included; monitorEventLine catches
    // that.
    std::snprintf(shown, sizeof shown, "%.3f ms", value.get<double>());
    return shown;
}

// The short form of a connection: its first eight digits.
std::string connectionTag(const nlohmann::json& value) {
    // A non-string connection gives an empty tag; "0123456789ab" would show as "[01234567]".
    return value.is_string() ? "[" + value.get<std::string>().substr(0, 8) + "]" : "";
}

std::string commandLine(const nlohmann::json& event) {
    const std::string answer = text(field(event, "answer"));
    // A missing iPad reads "(no iPad)"; a missing id or payload reads as empty text.
    std::string line = text(field(event, "iPad"), "(no iPad)") + "  " + text(field(event, "id")) +
                       "  " + text(field(event, "payload")) + "  ";
    // Refusals stand out in a stream of acceptances.
    line += answer == "rejected" ? "REJECTED" : answer;
    // The detail is shown only for a rejection, not for other answers.
    if (field(event, "detail").is_string() && answer == "rejected") {
        line += ": " + field(event, "detail").get<std::string>();
    }
    line += "  (";
    // The output time appears only when it is a number; the answer time is required and throws
    // when absent.
    if (field(event, "msToOutput").is_number()) {
        line += "output " + millisecondsText(field(event, "msToOutput")) + ", ";
    }
    line += "answer " + millisecondsText(field(event, "msToAnswer")) + ")";
    return line;
}

// The kind's word, padded so that what follows lines up, and what happened.
std::pair<std::string, std::string> describe(const nlohmann::json& event) {
    // Each branch reads only its own fields; a get<> on a missing or mistyped field throws, which
    // the caller turns into the plain dump.
    const std::string kind = text(field(event, "event"));
    if (kind == "connected") {
        return {"connected", text(field(event, "address"), "(address unknown)") + "  " +
                                 connectionTag(field(event, "connection"))};
    }
    if (kind == "hello") {
        return {"hello",
                text(field(event, "iPad")) + "  " + connectionTag(field(event, "connection"))};
    }
    if (kind == "disconnected") {
        return {"disconnected", text(field(event, "iPad"), "(no hello)") + "  " +
                                    connectionTag(field(event, "connection"))};
    }
    if (kind == "command") {
        return {"command", commandLine(event)};
    }
    if (kind == "midiOutput") {
        const std::string state = text(field(event, "state"));
        // A lost state with status 2 reads "lost (status 2); reopening it every second"; any other
        // state shows as its own word.
        return {"MIDI output", state == "lost"
                                   ? "lost (status " +
                                         std::to_string(field(event, "status").get<int>()) +
                                         "); reopening it every second"
                                   : state};
    }
    if (kind == "midiDestination") {
        const std::string address = text(field(event, "address"));
        // The address is appended only when the state is connected and the address is not empty.
        return {"destination", text(field(event, "text")) +
                                   (text(field(event, "state")) == "connected" && !address.empty()
                                        ? " (" + address + ")"
                                        : "")};
    }
    if (kind == "listener") {
        return {"listener", text(field(event, "text"))};
    }
    if (kind == "ledgerFill") {
        // Percent 80, insertions 800 and maximum 1000 read "80% full (800 of 1000 insertions)".
        return {"ledger", std::to_string(field(event, "percent").get<int>()) + "% full (" +
                              std::to_string(field(event, "insertions").get<std::int64_t>()) +
                              " of " + std::to_string(field(event, "maximum").get<std::int64_t>()) +
                              " insertions)"};
    }
    if (kind == "lost") {
        return {"lost", std::to_string(field(event, "count").get<std::uint64_t>()) +
                            " events: the monitor fell behind, and they were left out"};
    }
    // An unknown kind keeps its word and shows the whole object; replace substitutes invalid UTF-8
    // instead of throwing.
    return {kind, event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

} // namespace

nlohmann::ordered_json monitorEventJson(const BridgeEvent& event) {
    nlohmann::ordered_json json;
    // Set to null first so that "event" is the first key of the ordered object, ahead of "time";
    // addFields overwrites the value later.
    json["event"] = nullptr;
    json["time"] = utcTimestamp(event.time);
    addFields(json, event.what);
    return json;
}

std::string monitorEventLine(const nlohmann::json& event) {
    if (!event.is_object()) {
        // A non-object has no fields to look up, so it is shown as its one-line dump.
        return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    const auto time = parseUtcTimestamp(text(field(event, "time")));
    // A time that does not parse is shown as its raw text, or as "?" when it is absent or not a
    // string.
    std::string line = time ? localTimeOfDay(*time, true) : text(field(event, "time"), "?");
    try {
        auto [kind, what] = describe(event);
        // Pads short words to 12 characters so the text after them lines up ("ledger" gains six
        // spaces); longer words are kept whole.
        kind.resize(std::max<std::size_t>(kind.size(), 12), ' ');
        return line + "  " + kind + "  " + what;
    } catch (const nlohmann::json::exception&) {
        // Keeps the time even when a field has the wrong type, followed by the full object.
        return line + "  " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

} // namespace varnello
