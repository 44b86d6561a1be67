// What `varnello-bridge monitor` prints of each kind of event, with and without
// --json, and the recent cues of the window and the menu.

#include "app/MonitorEventText.h"

#include "app/RecentCues.h"
#include "support/ScopedEnvironment.h"

#include <ctime>
#include <gtest/gtest.h>

namespace varnello {
namespace {

using namespace std::chrono_literals;

// 2026-12-09T23:40:01.123Z
const auto when = std::chrono::system_clock::from_time_t(1796859601) + 123ms;
// Its first eight characters are the short tag that each text line ends with in brackets, as in
// "[3F2A9C1E]"; the JSON carries the whole UUID.
const Uuid connection = *Uuid::parse("3F2A9C1E-0000-4000-8000-000000000001");
// Command lines show this ID in full, unlike the connection's short tag.
const Uuid commandID = *Uuid::parse("5F1C0A2B-0000-4000-8000-000000000002");

// Times of day are shown on this computer's clock: UTC here.
class MonitorEventTextTest : public ::testing::Test {
protected:
    // Times of day are formatted in the local zone, so TZ is pinned to UTC and tzset re-reads it;
    // the expected "23:40:01.123" then matches the UTC stamp of `when`.
    void SetUp() override {
        environment.set("TZ", "UTC");
        ::tzset();
    }
    void TearDown() override { ::tzset(); }

    testing::ScopedEnvironment environment;
};

// Builds one answered OSC command that differs only in status, detail and time to output. Its time
// to answer of 5678901 ns shows as 5.679 ms, rounded to three decimals; a toOutput of 1234567 ns
// likewise shows as 1.235.
CommandAnswered command(TessaroBridgeAckStatus status, std::optional<std::string> detail,
                        std::optional<std::chrono::nanoseconds> toOutput) {
    return CommandAnswered{
        connection, "Stage Left",      commandID, TessaroBridgePayload::osc("/cue/12/go"),
        status,     std::move(detail), toOutput,  std::chrono::nanoseconds(5678901)};
}

// Each case pairs an event with its JSON and its text line. Empty or absent values become null in
// the JSON and a bracketed phrase in the line: an empty address gives "(address unknown)", and a
// disconnect with no iPad name gives "(no hello)". A rejected command shows "REJECTED:" with its
// detail and leaves out the output time it never had.
TEST_F(MonitorEventTextTest, EachKindHasItsFieldsAndItsLine) {
    const std::string stamp = R"j("time":"2026-12-09T23:40:01.123Z")j";
    const struct {
        BridgeEvent::What what;
        std::string json;
        std::string line;
    } cases[] = {
        {IPadConnected{connection, "192.168.1.31:52114"},
         R"j({"event":"connected",)j" + stamp +
             R"j(,"connection":"3F2A9C1E-0000-4000-8000-000000000001","address":"192.168.1.31:52114"})j",
         "23:40:01.123  connected     192.168.1.31:52114  [3F2A9C1E]"},
        {IPadConnected{connection, ""},
         R"j({"event":"connected",)j" + stamp +
             R"j(,"connection":"3F2A9C1E-0000-4000-8000-000000000001","address":null})j",
         "23:40:01.123  connected     (address unknown)  [3F2A9C1E]"},
        {IPadSaidHello{connection, "Stage Left"},
         R"j({"event":"hello",)j" + stamp +
             R"j(,"connection":"3F2A9C1E-0000-4000-8000-000000000001","iPad":"Stage Left"})j",
         "23:40:01.123  hello         Stage Left  [3F2A9C1E]"},
        {IPadDisconnected{connection, std::nullopt},
         R"j({"event":"disconnected",)j" + stamp +
             R"j(,"connection":"3F2A9C1E-0000-4000-8000-000000000001","iPad":null})j",
         "23:40:01.123  disconnected  (no hello)  [3F2A9C1E]"},
        {command(TessaroBridgeAckStatus::accepted, std::nullopt, 1234567ns),
         R"j({"event":"command",)j" + stamp +
             R"j(,"connection":"3F2A9C1E-0000-4000-8000-000000000001","iPad":"Stage Left",)j"
             R"j("id":"5F1C0A2B-0000-4000-8000-000000000002","payload":"OSC /cue/12/go",)j"
             R"j("answer":"accepted","detail":null,"msToOutput":1.235,"msToAnswer":5.679})j",
         "23:40:01.123  command       Stage Left  5F1C0A2B-0000-4000-8000-000000000002  OSC "
         "/cue/12/go  accepted  (output 1.235 ms, answer 5.679 ms)"},
        {command(TessaroBridgeAckStatus::rejected, "OSC forwarding is disabled.", std::nullopt),
         R"j({"event":"command",)j" + stamp +
             R"j(,"connection":"3F2A9C1E-0000-4000-8000-000000000001","iPad":"Stage Left",)j"
             R"j("id":"5F1C0A2B-0000-4000-8000-000000000002","payload":"OSC /cue/12/go",)j"
             R"j("answer":"rejected","detail":"OSC forwarding is disabled.","msToOutput":null,)j"
             R"j("msToAnswer":5.679})j",
         "23:40:01.123  command       Stage Left  5F1C0A2B-0000-4000-8000-000000000002  OSC "
         "/cue/12/go  REJECTED: OSC forwarding is disabled.  (answer 5.679 ms)"},
        {MIDIOutputChanged{MIDIConnectionState::lost, -19},
         R"j({"event":"midiOutput",)j" + stamp + R"j(,"state":"lost","status":-19})j",
         "23:40:01.123  MIDI output   lost (status -19); reopening it every second"},
        {MIDIOutputChanged{MIDIConnectionState::connected, 0},
         R"j({"event":"midiOutput",)j" + stamp + R"j(,"state":"back","status":0})j",
         "23:40:01.123  MIDI output   back"},
        {MIDIDestinationChanged{{"FLUID Synth", MIDIDestinationState::connected, "128:0", ""}},
         R"j({"event":"midiDestination",)j" + stamp +
             R"j(,"name":"FLUID Synth","state":"connected","text":"MIDI to FLUID Synth: )j"
             R"j(connected","address":"128:0","refusal":null})j",
         "23:40:01.123  destination   MIDI to FLUID Synth: connected (128:0)"},
        {MIDIDestinationChanged{
             {"Synth", MIDIDestinationState::refused, "20:0", "Operation not permitted"}},
         R"j({"event":"midiDestination",)j" + stamp +
             R"j(,"name":"Synth","state":"refused","text":"MIDI to Synth: refused (Operation )j"
             R"j(not permitted)","address":"20:0","refusal":"Operation not permitted"})j",
         "23:40:01.123  destination   MIDI to Synth: refused (Operation not permitted)"},
        {MIDIDestinationChanged{{"Synth", MIDIDestinationState::notPresent, "", ""}},
         R"j({"event":"midiDestination",)j" + stamp +
             R"j(,"name":"Synth","state":"notPresent","text":"MIDI to Synth: not present",)j"
             R"j("address":null,"refusal":null})j",
         "23:40:01.123  destination   MIDI to Synth: not present"},
        {ListenerChanged{BridgeServerState::ready(40123)},
         R"j({"event":"listener",)j" + stamp +
             R"j(,"state":"ready","text":"Beschikbaar via wifi (TCP 40123)","port":40123})j",
         "23:40:01.123  listener      Beschikbaar via wifi (TCP 40123)"},
        {ListenerChanged{BridgeServerState::failed("Address already in use")},
         R"j({"event":"listener",)j" + stamp +
             R"j(,"state":"failed","text":"Network error: Address already in use","port":null})j",
         "23:40:01.123  listener      Network error: Address already in use"},
        {LedgerFillPassed{80, LedgerFill{200000, 250000}},
         R"j({"event":"ledgerFill",)j" + stamp +
             R"j(,"percent":80,"insertions":200000,"maximum":250000})j",
         "23:40:01.123  ledger        80% full (200000 of 250000 insertions)"},
        {EventsLost{488}, R"j({"event":"lost",)j" + stamp + R"j(,"count":488})j",
         "23:40:01.123  lost          488 events: the monitor fell behind, and they were left "
         "out"},
    };
    // The line is made from the dumped JSON parsed back, as the monitor gets it from the bridge,
    // not from the event itself. A field the text line needs but the JSON lacks would fail here.
    for (const auto& c : cases) {
        const auto json = monitorEventJson(BridgeEvent{when, c.what});
        EXPECT_EQ(json.dump(), c.json);
        EXPECT_EQ(monitorEventLine(nlohmann::json::parse(json.dump())), c.line);
    }
}

// Events the monitor does not know, or known ones whose fields have the wrong types, still print.
// The time string comes first if there is one, then the whole object; nlohmann::json reprints an
// object with its keys sorted, so "state" now precedes "time". A value that is not an object
// prints alone, with no time column.
TEST_F(MonitorEventTextTest, WhatANewerBridgeSendsIsShownAsItCame) {
    const struct {
        std::string json;
        std::string line;
    } cases[] = {
        {R"j({"event":"oscBackup","time":"2026-12-09T23:40:01.123Z","state":"sending"})j",
         R"j(23:40:01.123  oscBackup     {"event":"oscBackup","state":"sending","time":"2026-12-09T23:40:01.123Z"})j"},
        {R"j({"event":"ledgerFill","time":"soon","percent":"many"})j",
         R"j(soon  {"event":"ledgerFill","percent":"many","time":"soon"})j"},
        {R"j(["not","an","event"])j", R"j(["not","an","event"])j"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(monitorEventLine(nlohmann::json::parse(c.json)), c.line);
    }
}

// MIDI bytes print as uppercase hex, at most twelve of them: the thirteenth F8 becomes an
// ellipsis. An OSC address is cut to its first 80 characters, "/" and 79 of the 100 'a's, before
// the ellipsis.
TEST_F(MonitorEventTextTest, PayloadsAreShownInShort) {
    const struct {
        TessaroBridgePayload payload;
        std::string shown;
    } cases[] = {
        {TessaroBridgePayload::midi({0x90, 0x3C, 0x64}), "MIDI 90 3C 64"},
        {TessaroBridgePayload::midi(std::vector<std::uint8_t>(13, 0xF8)),
         "MIDI F8 F8 F8 F8 F8 F8 F8 F8 F8 F8 F8 F8 \u2026"},
        {TessaroBridgePayload::osc("/cue/12/go"), "OSC /cue/12/go"},
        {TessaroBridgePayload::osc("/" + std::string(100, 'a')),
         "OSC /" + std::string(79, 'a') + "\u2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortPayloadText(c.payload), c.shown);
    }
}

// Sixty cues, numbered 0 to 59, go into a list that keeps capacity of them. Its name says fifty,
// which leaves cues 10 to 59, so the newest is 59 and the oldest kept is 10, since 60 - 50 = 10.
// last() is empty before any cue is added.
TEST_F(MonitorEventTextTest, RecentCuesKeepTheLastFiftyNewestFirst) {
    RecentCues cues;
    EXPECT_EQ(cues.last(), std::nullopt);
    for (int i = 0; i < 60; ++i) {
        cues.add(CueLine{when + std::chrono::seconds(i), "Keys",
                         "MIDI 90 " + std::to_string(i) + " 64", TessaroBridgeAckStatus::accepted,
                         std::nullopt});
    }
    ASSERT_EQ(cues.newestFirst().size(), RecentCues::capacity);
    EXPECT_EQ(cues.newestFirst().front().payload, "MIDI 90 59 64");
    EXPECT_EQ(cues.newestFirst().back().payload, "MIDI 90 10 64");
    // last() is the same cue that newestFirst() puts in front.
    EXPECT_EQ(cues.last(), cues.newestFirst().front());
}

// The menu line shows the time to the second, without milliseconds, and joins its parts with
// middle dots; only a refusal gets the warning sign in front.
TEST_F(MonitorEventTextTest, TheMenuLineNamesTheLastCueAndMarksARefusal) {
    const CueLine accepted =
        cueLine(when, command(TessaroBridgeAckStatus::accepted, std::nullopt, 1ms));
    EXPECT_EQ(accepted.answerText(), "accepted");
    EXPECT_EQ(lastCueMenuLine(accepted),
              "Last cue 23:40:01 \u00b7 Stage Left \u00b7 OSC /cue/12/go \u00b7 accepted");

    // Seventy characters of detail, so that the menu's cut to 60 and an ellipsis shows, while
    // answerText keeps all 70.
    const std::string detail(70, 'x');
    CueLine refused =
        cueLine(when, command(TessaroBridgeAckStatus::rejected, detail, std::nullopt));
    // A cue with no iPad name is shown as "(no iPad)" in the menu line.
    refused.iPad.clear();
    EXPECT_TRUE(refused.rejected());
    EXPECT_EQ(refused.answerText(), "rejected: " + detail);
    EXPECT_EQ(lastCueMenuLine(refused), "\u26a0 Last cue 23:40:01 \u00b7 (no iPad) \u00b7 OSC "
                                        "/cue/12/go \u00b7 rejected: " +
                                            std::string(60, 'x') + "\u2026");
}

} // namespace
} // namespace varnello
