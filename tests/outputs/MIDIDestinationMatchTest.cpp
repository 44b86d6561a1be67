#include "outputs/MIDIDestinationMatch.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace varnello {
namespace {

using Port = MIDIPatchbay::Port;

// Ports as an ALSA sequencer lists them, and JACK's, in their systems' order.
const std::vector<Port> alsaPorts = {
    {"14:0", "Midi Through", "Midi Through Port-0", true},
    {"128:0", "FLUID Synth (4711)", "Synth input port (4711:0)", true},
    {"129:0", "Keys", "monitor", false},
    {"129:1", "Keys", "in", true},
    {"130:0", "Keys Deluxe", "in", true},
    {"131:0", "A:B", "port", true},
    {"132:0", "130", "in", true},
};
const std::vector<Port> jackPorts = {
    {"fluidsynth-01:midi_00", "fluidsynth-01", "midi_00", true},
    {"midi-dump:input", "midi-dump", "input", true},
    {"Midi-Bridge:Midi Through:(playback_0) Midi Through Port-0", "Midi-Bridge",
     "Midi Through:(playback_0) Midi Through Port-0", true},
};

TEST(MIDIDestinationMatchTest, NamesFindTheirPorts) {
    struct Case {
        const std::vector<Port>& ports;
        std::string name;
        std::string expected; // the address, empty for none
    };
    const Case cases[] = {
        {alsaPorts, "Midi Through:Midi Through Port-0", "14:0"},
        {alsaPorts, "Midi Through", "14:0"},
        {alsaPorts, "FLUID Synth (4711):Synth input port (4711:0)", "128:0"},
        {alsaPorts, "FLUID Synth (4711)", "128:0"},
        {alsaPorts, "FLUID Synth", "128:0"}, // the process number the program added
        {alsaPorts, "FLUID", "128:0"},
        {alsaPorts, "FLUID Syn", ""},         // not a whole word
        {alsaPorts, "Keys", "129:1"},         // its first port that takes connections
        {alsaPorts, "Keys:monitor", "129:0"}, // named exactly, it is found; the system decides
        {alsaPorts, "Keys:in", "129:1"},
        {alsaPorts, "Keys Deluxe", "130:0"}, // exact before a longer name's beginning
        {alsaPorts, "A:B", "131:0"},         // a client whose name holds a colon
        {alsaPorts, "A:B:port", "131:0"},
        {alsaPorts, "129:1", "129:1"}, // numbers, warned about elsewhere
        {alsaPorts, "129", "129:1"},
        {alsaPorts, "130", "132:0"}, // a client's name before another's number
        {alsaPorts, "129:5", ""},
        {alsaPorts, "keys", ""}, // names are exact
        {alsaPorts, "Keys:", ""},
        {alsaPorts, ":in", ""},
        {alsaPorts, "", ""},
        {jackPorts, "fluidsynth-01:midi_00", "fluidsynth-01:midi_00"},
        {jackPorts, "fluidsynth", "fluidsynth-01:midi_00"}, // JACK's numbered second client
        {jackPorts, "fluidsynth:midi_00", "fluidsynth-01:midi_00"},
        {jackPorts, "midi-dump", "midi-dump:input"},
        {jackPorts, "midi", ""},
        {jackPorts, "Midi-Bridge:Midi Through:(playback_0) Midi Through Port-0",
         "Midi-Bridge:Midi Through:(playback_0) Midi Through Port-0"},
        {jackPorts, "129:1", ""},
    };
    for (const auto& c : cases) {
        const auto port = matchMIDIDestination(c.name, c.ports);
        EXPECT_EQ(port ? port->address : std::string(), c.expected) << "\"" << c.name << "\"";
    }
}

TEST(MIDIDestinationMatchTest, APickedPortIsKeptUnderTheNameMostLikelyToFindItAgain) {
    const std::vector<Port> ports = {
        {"128:0", "FLUID Synth (4711)", "Synth input port (4711:0)", true},
        {"129:0", "Keys", "monitor", false},
        {"129:1", "Keys", "in", true},
        {"129:2", "Keys", "aux", true},
        {"130:0", "FLUID Synth (4712)", "Synth input port (4712:0)", true},
        {"131:0", "Pad (v2)", "in", true},
        {"200:0", "fluidsynth-01", "midi_00", true},
        {"201:0", "x-01", "in", true},
        {"202:0", "x", "in", true},
    };
    struct Case {
        std::size_t port;
        std::string expected;
    };
    const Case cases[] = {
        {0, "FLUID Synth"},        // the process number goes
        {4, "FLUID Synth (4712)"}, // a second instance: the first takes the short name
        {2, "Keys"},               // the client's first port that takes connections
        {3, "Keys:aux"},
        {1, "Keys:monitor"},
        {5, "Pad (v2)"}, // not a number
        {6, "fluidsynth"},
        {7, "x-01"}, // "x" is another client
        {8, "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lastingMIDIDestinationName(ports[c.port], ports), c.expected)
            << ports[c.port].address;
    }
}

TEST(MIDIDestinationMatchTest, NumbersAreToldFromNames) {
    struct Case {
        std::string name;
        bool numbers;
    };
    const Case cases[] = {
        {"128:0", true},   {"128", true},   {"14:0", true},    {"FLUID Synth", false},
        {"128:", false},   {":0", false},   {"", false},       {"128:0:1", false},
        {"128 :0", false}, {"-1:0", false}, {"Keys:0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(namesMIDIDestinationByNumbers(c.name), c.numbers) << "\"" << c.name << "\"";
    }
}

} // namespace
} // namespace varnello
