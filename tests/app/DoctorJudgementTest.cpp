// What the doctor concludes from what its checks found: the cases a test machine
// cannot produce for real, each with its verdict and its advice.

#include "app/DoctorChecks.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace varnello {
namespace {

// Builds a context for a bridge that answers its status with a state text, a bridgeID of 64 'a'
// characters and JACK as the MIDI backend. iPadPort is set only when a port is given, so the
// std::nullopt cases stand for a bridge that reports no listening port.
DoctorContext runningBridge(std::string state, std::optional<std::uint16_t> port) {
    DoctorContext context;
    context.bridge = DoctorContext::Bridge::running;
    context.status = {{"state", std::move(state)},
                      {"bridgeID", std::string(64, 'a')},
                      {"midi", {{"backend", "jack"}}}};
    if (port) {
        context.status["iPadPort"] = *port;
    }
    return context;
}

// Covers judgeBridge and judgeAdvertisement for no bridge, a silent bridge, a bridge whose status
// holds only a startupError, and a ready bridge on TCP 40123.
TEST(DoctorJudgement, TheBridgeAndItsAdvertisement) {
    // A default DoctorContext stands for no bridge found; the test expects only a warning for it,
    // both for the bridge and for its advertisement.
    const DoctorContext none;
    DoctorContext silent;
    silent.bridge = DoctorContext::Bridge::silent;
    silent.silence = "timed out";
    auto failedStart = runningBridge("", std::nullopt);
    // Replaces the whole status, so this context keeps the running state but carries only the
    // startupError key, and the test expects that to fail.
    failedStart.status = {{"startupError", "The command ledger is locked."}};
    const auto ready = runningBridge("Beschikbaar via wifi (TCP 40123)", 40123);
    EXPECT_EQ(judgeBridge(none).verdict, DoctorVerdict::warn);
    EXPECT_EQ(judgeBridge(silent).verdict, DoctorVerdict::fail);
    // The reason stored in silence must reach the summary, so a change to the wording has to keep
    // that text in it.
    EXPECT_NE(judgeBridge(silent).summary.find("timed out"), std::string::npos);
    EXPECT_EQ(judgeBridge(failedStart).verdict, DoctorVerdict::fail);
    EXPECT_EQ(judgeBridge(ready),
              DoctorFinding::passed("Varnello Bridge runs: Beschikbaar via wifi (TCP 40123)."));

    // The browse answered but found no services, so a ready bridge that nobody sees fails, while
    // no bridge at all only warns.
    DnsServiceBrowse browse;
    browse.outcome = DnsServiceBrowse::Outcome::answered;
    EXPECT_EQ(judgeAdvertisement(none, browse).verdict, DoctorVerdict::warn);
    EXPECT_NE(judgeAdvertisement(none, browse).summary.find("No Varnello Bridge runs"),
              std::string::npos);
    EXPECT_EQ(judgeAdvertisement(ready, browse).verdict, DoctorVerdict::fail) << "not seen";
    // The first service has the matching port 40123 but another id ('b' x64); the second carries
    // the bridge's id ('a' x64) on 40999. The expected summary names 40999, so the service is
    // matched by id, and the port mismatch is what gets reported.
    browse.services = {
        {"Someone else", 40123, {{"id", std::string(64, 'b')}}},
        {"Varnello Bridge \u2013 Studio aaaaaaaa", 40999, {{"id", std::string(64, 'a')}}}};
    EXPECT_EQ(judgeAdvertisement(ready, browse).summary,
              "The bridge is advertised on TCP 40999, but listens on TCP 40123.");
    // With its port set to 40123, the same entry passes, and the pass summary quotes the
    // advertised name in curly quotes.
    browse.services[1].port = 40123;
    EXPECT_EQ(judgeAdvertisement(ready, browse),
              DoctorFinding::passed("A browse on this computer sees \u2018Varnello Bridge \u2013 "
                                    "Studio aaaaaaaa\u2019 on TCP 40123."));
    // A bridge still starting, with no iPadPort in its status, fails against the same browse even
    // though a service with its id is seen.
    EXPECT_EQ(judgeAdvertisement(runningBridge("Starten\u2026", std::nullopt), browse).verdict,
              DoctorVerdict::fail);

    DnsServiceBrowse noDaemon;
    noDaemon.outcome = DnsServiceBrowse::Outcome::noDaemon;
    noDaemon.errorText = "Daemon not running";
    // Outcome noDaemon makes judgeAvahiDaemon fail, and its advice must contain the systemctl
    // command that enables and starts avahi-daemon.
    const auto avahi = judgeAvahiDaemon(noDaemon);
    EXPECT_EQ(avahi.verdict, DoctorVerdict::fail);
    EXPECT_NE(avahi.advice.find("sudo systemctl enable --now avahi-daemon"), std::string::npos);
}

TEST(DoctorJudgement, TheIPadPortAndTheAddresses) {
    const DoctorContext none;
    const std::vector<ListeningSocket> holding = {{"0.0.0.0", 61885, 1000, 1}};
    // With no port fixed, a held 61885 does not matter and the check passes; with 61885 fixed, it
    // passes only when nothing holds it.
    EXPECT_EQ(judgeIPadPort(none, std::nullopt, holding).verdict, DoctorVerdict::pass);
    EXPECT_EQ(judgeIPadPort(none, 61885, {}),
              DoctorFinding::passed("TCP 61885, fixed by iPadPort, is free."));
    EXPECT_EQ(judgeIPadPort(none, 61885, holding).verdict, DoctorVerdict::fail);
    // A running bridge that itself listens on the fixed port passes, with no holders listed.
    EXPECT_EQ(judgeIPadPort(runningBridge("Beschikbaar via wifi (TCP 61885)", 61885), 61885, {}),
              DoctorFinding::passed("iPads connect on TCP 61885, fixed by the preference "
                                    "iPadPort."));
    // The bridge's state says another program holds the port. The verdict is fail, and the advice
    // must contain "as soon as it is free".
    const auto waiting = judgeIPadPort(
        runningBridge("Waiting for network: Address already in use: TCP 61885 is held by "
                      "another program; trying again every 2 seconds",
                      std::nullopt),
        61885, holding);
    EXPECT_EQ(waiting.verdict, DoctorVerdict::fail);
    EXPECT_NE(waiting.advice.find("as soon as it is free"), std::string::npos);

    // No interface addresses fail. With one IPv4 address, the summary offers the address with the
    // port, or the address alone when no port is known, followed by the interface name in
    // brackets.
    EXPECT_EQ(judgeAddresses({}, 40123).verdict, DoctorVerdict::fail);
    const std::vector<InterfaceAddress> wifi = {
        {"wlan0", InterfaceAddress::Family::ipv4, "192.168.1.20"}};
    EXPECT_EQ(judgeAddresses(wifi, 61885),
              DoctorFinding::passed("iPads that do not find the bridge can type "
                                    "192.168.1.20:61885 (wlan0)."));
    EXPECT_EQ(judgeAddresses(wifi, std::nullopt).summary,
              "iPads that do not find the bridge can type 192.168.1.20 (wlan0).");
}

TEST(DoctorJudgement, WhoHoldsTheAgentAPIPort) {
    const uid_t us = 1000;
    const struct {
        const char* name;
        std::optional<AgentPortHolder> holder;
        bool bridgeRuns;
        DoctorVerdict verdict;
        std::string start;
    } cases[] = {
        {"free", std::nullopt, false, DoctorVerdict::pass, "127.0.0.1:54884 is free"},
        {"free but ours is closed", std::nullopt, true, DoctorVerdict::fail, "Nothing listens"},
        {"ours", AgentPortHolder{us, "anna", true, false}, true, DoctorVerdict::pass,
         "This bridge serves"},
        {"another user's bridge", AgentPortHolder{1001, "ben", false, true}, true,
         DoctorVerdict::fail,
         "A Varnello Bridge of user \u2018ben\u2019 holds 127.0.0.1:54884: programs here"},
        {"another program of ours", AgentPortHolder{us, "anna", false, false}, false,
         DoctorVerdict::fail, "Another program of yours, not this session\u2019s bridge, holds"},
    };
    for (const auto& c : cases) {
        const auto finding = judgeAgentPort(c.holder, c.bridgeRuns, us);
        EXPECT_EQ(finding.verdict, c.verdict) << c.name;
        // rfind(start, 0) == 0 checks only that the summary begins with the expected text, so the
        // rest of each summary may change without breaking the test.
        EXPECT_EQ(finding.summary.rfind(c.start, 0), 0u) << c.name << ": " << finding.summary;
    }
}

TEST(DoctorJudgement, TheDescriptorLimit) {
    // Both 1024 and UINT64_MAX pass, whatever the second argument, while 256 only warns.
    EXPECT_EQ(judgeDescriptorLimit(1024, true).verdict, DoctorVerdict::pass);
    EXPECT_EQ(judgeDescriptorLimit(UINT64_MAX, false).verdict, DoctorVerdict::pass);
    const auto low = judgeDescriptorLimit(256, false);
    EXPECT_EQ(low.verdict, DoctorVerdict::warn);
    // The expected summary fixes the sizes: at 256 descriptors, 96 iPads and 16 Agent API
    // connections; from a limit of 1024 on, the caps are 512 and 64.
    EXPECT_EQ(low.summary, "A bridge started here may open only 256 descriptors: room for 96 "
                           "iPads and 16 Agent API connections (512 and 64 from 1024 on).");
}

TEST(DoctorJudgement, TheMIDISystems) {
    const MIDISystemProbe open{
        0, {{"128:0", "FLUID Synth (4711)", "Synth input port (4711:0)"}}, {}};
    const MIDISystemProbe noSequencer{-ENOENT, {}, {}};
    const MIDISystemProbe noServer{-17, {}, {}};
    // Without a running bridge, a missing JACK server still passes when the sequencer opens, while
    // a missing sequencer warns when JACK opens. Once the bridge names the backend it runs on,
    // losing that backend fails its check.
    const struct {
        const char* name;
        MIDISystemProbe sequencer;
        MIDISystemProbe jack;
        std::optional<std::string> running;
        DoctorVerdict sequencerVerdict;
        DoctorVerdict jackVerdict;
    } cases[] = {
        {"both", open, open, std::nullopt, DoctorVerdict::pass, DoctorVerdict::pass},
        {"sequencer only", open, noServer, std::nullopt, DoctorVerdict::pass, DoctorVerdict::pass},
        {"JACK only", noSequencer, open, std::nullopt, DoctorVerdict::warn, DoctorVerdict::pass},
        {"neither", noSequencer, noServer, std::nullopt, DoctorVerdict::fail, DoctorVerdict::fail},
        {"the bridge's JACK went", open, noServer, "jack", DoctorVerdict::pass,
         DoctorVerdict::fail},
        {"the bridge's sequencer went", noSequencer, open, "alsa", DoctorVerdict::fail,
         DoctorVerdict::pass},
    };
    for (const auto& c : cases) {
        // The two judge functions take the probes in opposite order: each gets its own system
        // first and the other second.
        EXPECT_EQ(judgeSequencer(c.sequencer, c.jack, c.running).verdict, c.sequencerVerdict)
            << c.name;
        EXPECT_EQ(judgeJackServer(c.jack, c.sequencer, c.running).verdict, c.jackVerdict) << c.name;
    }
    // With neither system open, the sequencer advice must suggest loading snd-seq with modprobe.
    EXPECT_NE(judgeSequencer(noSequencer, noServer, std::nullopt).advice.find("modprobe snd-seq"),
              std::string::npos);
    // What to do is the bridge's own hint for the cause, when it found one.
    const MIDISystemProbe notPermitted{-EACCES, {}, MIDIHint::sequencerNotPermitted};
    const MIDISystemProbe pipeWire{-17, {}, MIDIHint::pipeWireNeedsItsJackLibrary};
    EXPECT_EQ(judgeSequencer(notPermitted, noServer, std::nullopt).advice,
              midiHintText(MIDIHint::sequencerNotPermitted));
    EXPECT_EQ(judgeJackServer(pipeWire, noSequencer, std::nullopt).advice,
              midiHintText(MIDIHint::pipeWireNeedsItsJackLibrary));
}

TEST(DoctorJudgement, NamedMIDIDestinations) {
    const std::vector<MIDIPatchbay::Port> ports = {
        {"128:0", "FLUID Synth (4711)", "Synth input port (4711:0)"},
        {"14:0", "Midi Through", "Midi Through Port-0"},
        {"fluidsynth:midi_00", "fluidsynth", "midi_00"}};
    const MIDISystemProbe probe{0, ports, {}};
    // An empty list of names passes, and a destination found by its client name passes with that
    // name quoted.
    EXPECT_EQ(judgeMIDIDestinations(std::vector<std::string>{}, "JACK", probe).verdict,
              DoctorVerdict::pass);
    EXPECT_EQ(judgeMIDIDestinations(std::vector<std::string>{"fluidsynth"}, "JACK", probe),
              DoctorFinding::passed("Present on JACK: \u2018fluidsynth\u2019."));
    // Names find ports as the bridge's own destinations do: a client whose program
    // added its process number, and the system's numbers.
    EXPECT_EQ(judgeMIDIDestinations(std::vector<std::string>{"FLUID Synth", "14:0"}, "JACK", probe)
                  .verdict,
              DoctorVerdict::pass);
    // With one name found and one absent, the whole check fails, and the summary starts by naming
    // only the absent one.
    const auto absent =
        judgeMIDIDestinations(std::vector<std::string>{"fluidsynth", "Keys:in"}, "JACK", probe);
    EXPECT_EQ(absent.verdict, DoctorVerdict::fail);
    EXPECT_EQ(absent.summary.rfind("Not present on JACK: \u2018Keys:in\u2019", 0), 0u)
        << absent.summary;
    // No names at all (std::nullopt) only warns, while a named destination on a system that could
    // not be opened fails.
    EXPECT_EQ(judgeMIDIDestinations(std::nullopt, "JACK", probe).verdict, DoctorVerdict::warn);
    EXPECT_EQ(
        judgeMIDIDestinations(std::vector<std::string>{"x"}, "JACK", MIDISystemProbe{-17, {}, {}})
            .verdict,
        DoctorVerdict::fail);

    // midiDestinationNames accepts only a JSON array of strings. No setting gives an empty list,
    // while a bare string or an array holding a number gives std::nullopt.
    EXPECT_EQ(midiDestinationNames(std::nullopt), std::vector<std::string>{});
    EXPECT_EQ(midiDestinationNames(R"(["A", "B:c"])"), (std::vector<std::string>{"A", "B:c"}));
    EXPECT_EQ(midiDestinationNames(R"("A")"), std::nullopt);
    EXPECT_EQ(midiDestinationNames(R"(["A", 1])"), std::nullopt);
}

TEST(DoctorJudgement, TheRunningBridgesMIDIDestinations) {
    // Builds one destination as the running bridge's status reports it. Its line is always a
    // refusal message, so only the refused case expects that text in the summary.
    const auto entry = [](const char* name, const char* state) {
        return nlohmann::json{{"name", name},
                              {"state", state},
                              {"line", std::string("MIDI to ") + name +
                                           ": refused (Operation "
                                           "not permitted)"}};
    };
    // The state decides the verdict: connected passes, notPresent and refused fail, notConnected
    // warns, and an empty list passes. A refused destination's own line appears in the summary
    // with a full stop added.
    const struct {
        const char* name;
        nlohmann::json destinations;
        DoctorVerdict verdict;
        const char* summaryStart;
    } cases[] = {
        {"none named", nlohmann::json::array(), DoctorVerdict::pass, "No MIDI destinations"},
        {"all connected",
         {entry("Synth", "connected")},
         DoctorVerdict::pass,
         "Connected on JACK: \u2018Synth\u2019."},
        {"one absent",
         {entry("Synth", "connected"), entry("Keys", "notPresent")},
         DoctorVerdict::fail,
         "Not present on JACK: \u2018Keys\u2019:"},
        {"refused",
         {entry("Keys", "refused")},
         DoctorVerdict::fail,
         "MIDI to Keys: refused (Operation not permitted)."},
        {"no port of its own",
         {entry("Keys", "notConnected")},
         DoctorVerdict::warn,
         "Present, but not connected"},
    };
    for (const auto& c : cases) {
        const auto finding = judgeRunningMIDIDestinations(c.destinations, "JACK");
        EXPECT_EQ(finding.verdict, c.verdict) << c.name;
        EXPECT_EQ(finding.summary.rfind(c.summaryStart, 0), 0u)
            << c.name << ": " << finding.summary;
    }
}

TEST(DoctorJudgement, OSCDestinations) {
    // The arguments are whether forwarding is on, then host, port and whether it resolved. With
    // forwarding off, the check passes even for a host that does not resolve.
    EXPECT_EQ(judgeOSCDestination(false, {"mixer.invalid", 9000, false}),
              DoctorFinding::passed("OSC forwarding is off (to mixer.invalid:9000)."));
    EXPECT_EQ(judgeOSCDestination(true, {"127.0.0.1", 9000, true}),
              DoctorFinding::passed("OSC goes to 127.0.0.1:9000, which resolves."));
    const auto lost = judgeOSCDestination(true, {"mixer.invalid", 9000, false});
    EXPECT_EQ(lost.verdict, DoctorVerdict::fail);
    // A host that does not resolve fails, and the summary warns that every OSC cue is refused.
    EXPECT_EQ(lost.summary,
              "Could not find OSC host \u2018mixer.invalid\u2019. Every OSC cue is refused.");

    const auto entries = oscBackupEntries(R"([{"host": "10.0.0.2", "port": 9001},
                                              {"host": "lights.invalid", "port": 53000}])");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[1].host, "lights.invalid");
    EXPECT_EQ((*entries)[1].port, 53000);
    // A bare object, a missing port, a non-string host and a port beyond 65535 each make the whole
    // list std::nullopt, not a partial list.
    for (const char* bad : {R"({"host": "x"})", R"([{"host": "x"}])", R"([{"host": 1, "port": 2}])",
                            R"([{"host": "x", "port": 70000}])"}) {
        EXPECT_EQ(oscBackupEntries(bad), std::nullopt) << bad;
    }
    // No setting gives an empty list, unlike a malformed one, which gives std::nullopt.
    EXPECT_EQ(oscBackupEntries(std::nullopt)->size(), 0u);
    // Parsed entries start unresolved. Marking only the first as resolved leaves the second named
    // in the failing summary; once both resolve, the summary counts them.
    auto judged = *entries;
    judged[0].resolved = true;
    const auto backups = judgeOSCBackups(judged);
    EXPECT_EQ(backups.verdict, DoctorVerdict::fail);
    EXPECT_EQ(backups.summary,
              "These OSC backup hosts do not resolve: \u2018lights.invalid\u2019.");
    judged[1].resolved = true;
    EXPECT_EQ(judgeOSCBackups(judged), DoctorFinding::passed("2 OSC backup destinations resolve."));
    // Without entries (std::nullopt), the backup check warns.
    EXPECT_EQ(judgeOSCBackups(std::nullopt).verdict, DoctorVerdict::warn);
}

} // namespace
} // namespace varnello
