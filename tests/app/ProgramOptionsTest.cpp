/*
 * Checks the command-line parser against tables of argument lists. Accepted lists must yield a
 * whole ProgramOptions equal to the expected one. Refused lists must throw a ProgramOptionsError
 * that equals the expected error and carries the expected text. Two more tests check that the
 * usage text names each option, and that chooseFrontEnd picks the tray only when the tray mode is
 * asked for and a non-empty DISPLAY or WAYLAND_DISPLAY is set.
 */
#include "app/ProgramOptions.h"

#include "app/ProgramOptionsError.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace varnello {
namespace {

using Mode = ProgramOptions::Mode;

// The positional fields are, in order: mode, MIDI backend, the --json flag, the --yes flag, the
// port and the MIDI destination name; the osc cases use designated initializers. The table shows
// these rules: --help wins over every mode and command; --midi is kept next to --version; --port
// takes its value either as the next word or after '='; bridge options may come in any order.
TEST(ProgramOptions, AcceptedCommandLines) {
    const struct {
        std::vector<std::string_view> arguments;
        ProgramOptions expected;
    } cases[] = {
        {{}, {Mode::tray, MIDIBackendChoice::automatic}},
        {{"--headless"}, {Mode::headless, MIDIBackendChoice::automatic}},
        {{"--midi=jack"}, {Mode::tray, MIDIBackendChoice::jack}},
        {{"--headless", "--midi=alsa"}, {Mode::headless, MIDIBackendChoice::alsa}},
        {{"--midi=auto", "--headless"}, {Mode::headless, MIDIBackendChoice::automatic}},
        {{"--help"}, {Mode::help, MIDIBackendChoice::automatic}},
        {{"--version"}, {Mode::version, MIDIBackendChoice::automatic}},
        {{"--headless", "--help"}, {Mode::help, MIDIBackendChoice::automatic}},
        {{"--version", "--help"}, {Mode::help, MIDIBackendChoice::automatic}},
        {{"--midi=jack", "--version"}, {Mode::version, MIDIBackendChoice::jack}},
        {{"status"}, {Mode::status, MIDIBackendChoice::automatic}},
        {{"status", "--json"}, {Mode::status, MIDIBackendChoice::automatic, true}},
        {{"status", "--help"}, {Mode::help, MIDIBackendChoice::automatic}},
        {{"monitor"}, {Mode::monitor, MIDIBackendChoice::automatic}},
        {{"monitor", "--json"}, {Mode::monitor, MIDIBackendChoice::automatic, true}},
        {{"monitor", "--help"}, {Mode::help, MIDIBackendChoice::automatic}},
        {{"ledger", "status"}, {Mode::ledgerStatus, MIDIBackendChoice::automatic}},
        {{"ledger", "set-aside"}, {Mode::ledgerSetAside, MIDIBackendChoice::automatic}},
        {{"ledger", "set-aside", "--yes"},
         {Mode::ledgerSetAside, MIDIBackendChoice::automatic, false, true}},
        {{"--port", "54885"}, {Mode::tray, MIDIBackendChoice::automatic, false, false, 54885}},
        {{"--port=1"}, {Mode::tray, MIDIBackendChoice::automatic, false, false, 1}},
        {{"--headless", "--port", "65535", "--midi=jack"},
         {Mode::headless, MIDIBackendChoice::jack, false, false, 65535}},
        {{"--port", "8000", "--headless"},
         {Mode::headless, MIDIBackendChoice::automatic, false, false, 8000}},
        {{"osc", "backup", "add", "10.0.0.2:53000"},
         {.mode = Mode::oscBackupAdd, .oscBackup = "10.0.0.2:53000"}},
        {{"osc", "backup", "remove", "[::1]:9000"},
         {.mode = Mode::oscBackupRemove, .oscBackup = "[::1]:9000"}},
        // Checked when it runs, by the preferences' rules and texts.
        {{"osc", "backup", "add", "no port"}, {.mode = Mode::oscBackupAdd, .oscBackup = "no port"}},
        {{"osc", "backup", "list"}, {.mode = Mode::oscBackupList}},
        {{"osc", "backup", "add", "--help"}, {.mode = Mode::help}},
        {{"osc", "backup", "list", "--help"}, {.mode = Mode::help}},
        {{"midi", "list"}, {Mode::midiList, MIDIBackendChoice::automatic}},
        {{"midi", "list", "--midi=jack"}, {Mode::midiList, MIDIBackendChoice::jack}},
        {{"midi", "list", "--help"}, {Mode::help, MIDIBackendChoice::automatic}},
        {{"midi", "connect", "FLUID Synth"},
         {Mode::midiConnect, MIDIBackendChoice::automatic, false, false, std::nullopt,
          "FLUID Synth"}},
        // A name is kept as given, whatever it looks like.
        {{"midi", "connect", "--headless"},
         {Mode::midiConnect, MIDIBackendChoice::automatic, false, false, std::nullopt,
          "--headless"}},
        {{"midi", "disconnect", "128:0"},
         {Mode::midiDisconnect, MIDIBackendChoice::automatic, false, false, std::nullopt, "128:0"}},
        {{"midi", "disconnect", ""},
         {Mode::midiDisconnect, MIDIBackendChoice::automatic, false, false, std::nullopt, ""}},
        {{"midi", "connect", "--help"}, {Mode::help, MIDIBackendChoice::automatic}},
    };
    // Printing the arguments on a failure shows which row failed, because the rows have no names.
    for (const auto& c : cases) {
        EXPECT_EQ(ProgramOptions::parse(c.arguments), c.expected)
            << testing::PrintToString(c.arguments);
    }
}

// The refusal rules: bridge options come after a command, never before it; backend names are exact
// and case-sensitive; each option may be given only once; a port must be a number from 1 to 65535;
// the word after --port is always taken as its value; an unknown option is refused even next to
// --help.
TEST(ProgramOptions, RefusedCommandLines) {
    const struct {
        std::vector<std::string_view> arguments;
        ProgramOptionsError expected;
        const char* text;
    } cases[] = {
        {{"--verbose"},
         ProgramOptionsError::unknownOption("--verbose"),
         "Unknown option \u2018--verbose\u2019."},
        {{"-h"}, ProgramOptionsError::unknownOption("-h"), "Unknown option \u2018-h\u2019."},
        {{"headless"},
         ProgramOptionsError::unknownOption("headless"),
         "Unknown option \u2018headless\u2019."},
        {{"--midi"},
         ProgramOptionsError::unknownOption("--midi"),
         "Unknown option \u2018--midi\u2019."},
        {{"--midi", "jack"},
         ProgramOptionsError::unknownOption("--midi"),
         "Unknown option \u2018--midi\u2019."},
        {{"--headless="},
         ProgramOptionsError::unknownOption("--headless="),
         "Unknown option \u2018--headless=\u2019."},
        {{""}, ProgramOptionsError::unknownOption(""), "Unknown option \u2018\u2019."},
        {{"--midi=coremidi"},
         ProgramOptionsError::invalidMIDIBackend("coremidi"),
         "The MIDI system must be auto, alsa or jack, not \u2018coremidi\u2019."},
        {{"--midi=JACK"},
         ProgramOptionsError::invalidMIDIBackend("JACK"),
         "The MIDI system must be auto, alsa or jack, not \u2018JACK\u2019."},
        {{"--midi="},
         ProgramOptionsError::invalidMIDIBackend(""),
         "The MIDI system must be auto, alsa or jack, not \u2018\u2019."},
        {{"--midi=alsa", "--midi=jack"},
         ProgramOptionsError::repeatedOption("--midi"),
         "The option \u2018--midi\u2019 is given more than once."},
        {{"--headless", "--headless"},
         ProgramOptionsError::repeatedOption("--headless"),
         "The option \u2018--headless\u2019 is given more than once."},
        {{"status", "--yes"},
         ProgramOptionsError::unknownOption("--yes"),
         "Unknown option \u2018--yes\u2019."},
        {{"status", "--json", "--json"},
         ProgramOptionsError::repeatedOption("--json"),
         "The option \u2018--json\u2019 is given more than once."},
        {{"monitor", "--json", "--headless"},
         ProgramOptionsError::unknownOption("--headless"),
         "Unknown option \u2018--headless\u2019."},
        {{"--headless", "monitor"},
         ProgramOptionsError::unknownOption("monitor"),
         "Unknown option \u2018monitor\u2019."},
        {{"ledger", "status", "--yes"},
         ProgramOptionsError::unknownOption("--yes"),
         "Unknown option \u2018--yes\u2019."},
        {{"ledger", "set-aside", "--json"},
         ProgramOptionsError::unknownOption("--json"),
         "Unknown option \u2018--json\u2019."},
        {{"ledger", "--headless", "set-aside", "--yes"},
         ProgramOptionsError::unknownLedgerCommand("--headless"),
         "The ledger command must be \u2018status\u2019 or \u2018set-aside\u2019, not "
         "\u2018--headless\u2019."},
        {{"ledger"},
         ProgramOptionsError::unknownLedgerCommand(""),
         "The ledger command must be \u2018status\u2019 or \u2018set-aside\u2019, not "
         "\u2018\u2019."},
        {{"midi"},
         ProgramOptionsError::unknownMIDICommand(""),
         "The midi command must be \u2018list\u2019, \u2018connect\u2019 or "
         "\u2018disconnect\u2019, not \u2018\u2019."},
        {{"midi", "add", "FLUID Synth"},
         ProgramOptionsError::unknownMIDICommand("add"),
         "The midi command must be \u2018list\u2019, \u2018connect\u2019 or "
         "\u2018disconnect\u2019, not \u2018add\u2019."},
        {{"midi", "connect"},
         ProgramOptionsError::missingMIDIDestination("midi connect"),
         "\u2018midi connect\u2019 needs the name of a MIDI destination (varnello-bridge midi "
         "list shows them)."},
        {{"midi", "connect", "FLUID", "Synth"},
         ProgramOptionsError::unknownOption("Synth"),
         "Unknown option \u2018Synth\u2019."},
        {{"midi", "list", "--json"},
         ProgramOptionsError::unknownOption("--json"),
         "Unknown option \u2018--json\u2019."},
        {{"midi", "list", "--midi=coremidi"},
         ProgramOptionsError::invalidMIDIBackend("coremidi"),
         "The MIDI system must be auto, alsa or jack, not \u2018coremidi\u2019."},
        // The commands come first; after a bridge option they are unknown words.
        {{"--headless", "status"},
         ProgramOptionsError::unknownOption("status"),
         "Unknown option \u2018status\u2019."},
        {{"--port", "0"},
         ProgramOptionsError::invalidPort("0"),
         "The option \u2018--port\u2019 needs a TCP port between 1 and 65535, not \u20180\u2019."},
        {{"--port=65536"},
         ProgramOptionsError::invalidPort("65536"),
         "The option \u2018--port\u2019 needs a TCP port between 1 and 65535, not "
         "\u201865536\u2019."},
        {{"--port", "-1"},
         ProgramOptionsError::invalidPort("-1"),
         "The option \u2018--port\u2019 needs a TCP port between 1 and 65535, not \u2018-1\u2019."},
        {{"--port", "http"},
         ProgramOptionsError::invalidPort("http"),
         "The option \u2018--port\u2019 needs a TCP port between 1 and 65535, not "
         "\u2018http\u2019."},
        {{"--port="},
         ProgramOptionsError::invalidPort(""),
         "The option \u2018--port\u2019 needs a TCP port between 1 and 65535, not \u2018\u2019."},
        // The word after --port is its value, even when it names an option.
        {{"--port", "--headless"},
         ProgramOptionsError::invalidPort("--headless"),
         "The option \u2018--port\u2019 needs a TCP port between 1 and 65535, not "
         "\u2018--headless\u2019."},
        {{"--headless", "--port"},
         ProgramOptionsError::missingValue("--port"),
         "The option \u2018--port\u2019 needs a value."},
        {{"--port", "80", "--port=81"},
         ProgramOptionsError::repeatedOption("--port"),
         "The option \u2018--port\u2019 is given more than once."},
        {{"--portx=80"},
         ProgramOptionsError::unknownOption("--portx=80"),
         "Unknown option \u2018--portx=80\u2019."},
        {{"osc"},
         ProgramOptionsError::unknownOSCCommand(""),
         "The OSC command must be \u2018backup add HOST:PORT\u2019, \u2018backup remove "
         "HOST:PORT\u2019 or \u2018backup list\u2019, not \u2018\u2019."},
        {{"osc", "backups", "list"},
         ProgramOptionsError::unknownOSCCommand("backups list"),
         "The OSC command must be \u2018backup add HOST:PORT\u2019, \u2018backup remove "
         "HOST:PORT\u2019 or \u2018backup list\u2019, not \u2018backups list\u2019."},
        {{"osc", "backup", "edit", "10.0.0.2:53000"},
         ProgramOptionsError::unknownOSCCommand("backup edit 10.0.0.2:53000"),
         "The OSC command must be \u2018backup add HOST:PORT\u2019, \u2018backup remove "
         "HOST:PORT\u2019 or \u2018backup list\u2019, not \u2018backup edit "
         "10.0.0.2:53000\u2019."},
        {{"osc", "backup", "add"},
         ProgramOptionsError::missingDestination("osc backup add"),
         "\u2018osc backup add\u2019 needs a destination, HOST:PORT."},
        {{"osc", "backup", "remove"},
         ProgramOptionsError::missingDestination("osc backup remove"),
         "\u2018osc backup remove\u2019 needs a destination, HOST:PORT."},
        {{"osc", "backup", "add", "10.0.0.2:53000", "10.0.0.3:53000"},
         ProgramOptionsError::unknownOption("10.0.0.3:53000"),
         "Unknown option \u201810.0.0.3:53000\u2019."},
        {{"osc", "backup", "list", "--json"},
         ProgramOptionsError::unknownOption("--json"),
         "Unknown option \u2018--json\u2019."},
        // An unknown option is refused even beside --help: the user mistyped something.
        {{"--help", "--frobnicate"},
         ProgramOptionsError::unknownOption("--frobnicate"),
         "Unknown option \u2018--frobnicate\u2019."},
    };
    // Each row must throw. Only ProgramOptionsError is caught, so any other exception escapes and
    // fails the test.
    for (const auto& c : cases) {
        try {
            ProgramOptions::parse(c.arguments);
            // Reached only when parse returned normally for an argument list that should have been
            // refused.
            ADD_FAILURE() << "accepted " << testing::PrintToString(c.arguments);
        } catch (const ProgramOptionsError& error) {
            // The error is compared as a value, kind and argument together, and its message must
            // match the expected text exactly.
            EXPECT_EQ(error, c.expected) << error.what();
            EXPECT_STREQ(error.what(), c.text);
        }
    }
}

// A substring search, so each form only has to appear somewhere in the usage text, in any order.
TEST(ProgramOptions, UsageNamesEveryOption) {
    const std::string usage = ProgramOptions::usage();
    for (const char* option :
         {"--headless", "--midi=auto", "--midi=alsa", "--midi=jack", "--port N", "--help",
          "--version", "status [--json]", "monitor [--json]", "ledger status",
          "ledger set-aside [--yes]", "osc backup add HOST:PORT", "osc backup remove HOST:PORT",
          "osc backup list", "midi list", "midi connect NAME", "midi disconnect NAME"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

// An empty string counts as unset. A headless request stays headless even when a display is
// present, while a tray request without any display becomes headlessWithoutDisplay.
TEST(ProgramOptions, FrontEndNeedsAGraphicalSession) {
    const struct {
        Mode mode;
        const char* display;
        const char* wayland;
        FrontEnd expected;
    } cases[] = {
        {Mode::tray, ":0", nullptr, FrontEnd::tray},
        {Mode::tray, nullptr, "wayland-0", FrontEnd::tray},
        {Mode::tray, ":1", "wayland-0", FrontEnd::tray},
        {Mode::tray, nullptr, nullptr, FrontEnd::headlessWithoutDisplay},
        {Mode::tray, "", "", FrontEnd::headlessWithoutDisplay},
        {Mode::tray, "", nullptr, FrontEnd::headlessWithoutDisplay},
        {Mode::headless, ":0", "wayland-0", FrontEnd::headless},
        {Mode::headless, nullptr, nullptr, FrontEnd::headless},
    };
    // On a failure, a null pointer is printed as "unset", so the row can be told apart from one
    // with an empty string.
    for (const auto& c : cases) {
        EXPECT_EQ(chooseFrontEnd(c.mode, c.display, c.wayland), c.expected)
            << (c.display ? c.display : "unset") << " " << (c.wayland ? c.wayland : "unset");
    }
}

} // namespace
} // namespace varnello
