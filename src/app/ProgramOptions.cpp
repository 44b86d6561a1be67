/*
 * Parses the command line into ProgramOptions and picks the front end. parse looks at the first
 * argument: status, monitor, doctor and ledger go to parseCommand, osc goes to parseOSCCommand,
 * midi goes to parseMIDICommand, and anything else is read as the options of the tray or headless
 * run. Each parser throws a ProgramOptionsError at the first argument it cannot accept. --help is
 * collected wherever it is allowed and turns the mode into help only after the arguments have been
 * checked. chooseFrontEnd then decides how a parsed mode runs, from the display environment
 * values.
 */
#include "app/ProgramOptions.h"

#include "app/ProgramOptionsError.h"
#include "support/TcpPort.h"

#include <optional>
#include <vector>

namespace varnello {

namespace {

constexpr std::string_view midiPrefix = "--midi=";
constexpr std::string_view portOption = "--port";
constexpr std::string_view portPrefix = "--port=";

// parseTcpPort gives nothing for a text it refuses; that text is kept, as given, in the error.
std::uint16_t portFrom(std::string_view value) {
    const auto port = parseTcpPort(value);
    if (!port) {
        throw ProgramOptionsError::invalidPort(std::string(value));
    }
    return *port;
}

// The commands that talk to a running bridge or look after its ledger: the command
// words first, then only the one flag each takes (and --help).
ProgramOptions parseCommand(std::span<const std::string_view> arguments) {
    ProgramOptions options;
    std::string_view flag;
    // words counts the command words before the flags: one for status, doctor and monitor, two for
    // the ledger commands. ledger status takes no flag, so flag stays empty and only --help is
    // accepted after it.
    std::size_t words = 1;
    if (arguments[0] == "status") {
        options.mode = ProgramOptions::Mode::status;
        flag = "--json";
    } else if (arguments[0] == "doctor") {
        options.mode = ProgramOptions::Mode::doctor;
        flag = "--json";
    } else if (arguments[0] == "monitor") {
        options.mode = ProgramOptions::Mode::monitor;
        flag = "--json";
    } else if (arguments.size() > 1 && arguments[1] == "status") {
        options.mode = ProgramOptions::Mode::ledgerStatus;
        words = 2;
    } else if (arguments.size() > 1 && arguments[1] == "set-aside") {
        options.mode = ProgramOptions::Mode::ledgerSetAside;
        flag = "--yes";
        words = 2;
    } else {
        throw ProgramOptionsError::unknownLedgerCommand(
            arguments.size() > 1 ? std::string(arguments[1]) : std::string());
    }
    bool help = false;
    bool flagGiven = false;
    for (const std::string_view argument : arguments.subspan(words)) {
        if (argument == "--help") {
            help = true;
        } else if (!flag.empty() && argument == flag) {
            // The flag may be given once; a second one is refused, not ignored.
            if (flagGiven) {
                throw ProgramOptionsError::repeatedOption(std::string(flag));
            }
            flagGiven = true;
        } else {
            throw ProgramOptionsError::unknownOption(std::string(argument));
        }
    }
    // Which field a given flag sets follows from the command's flag. With --help the mode becomes
    // help, but json or yes stay as given: "status --json --help" has json true.
    options.json = flagGiven && flag == "--json";
    options.yes = flagGiven && flag == "--yes";
    if (help) {
        options.mode = ProgramOptions::Mode::help;
    }
    return options;
}

// osc backup add HOST:PORT, osc backup remove HOST:PORT, osc backup list; --help
// anywhere after the words.
ProgramOptions parseOSCCommand(std::span<const std::string_view> arguments) {
    ProgramOptions options;
    std::vector<std::string_view> words;
    bool help = false;
    // --help is taken out wherever it stands, so the remaining words are checked by position:
    // words[0] must be backup, words[1] the action, words[2] the destination.
    for (const std::string_view argument : arguments.subspan(1)) {
        if (argument == "--help") {
            help = true;
        } else {
            words.push_back(argument);
        }
    }
    // An empty action, when the first word is not backup or stands alone, falls to the
    // unknown-command error.
    const std::string_view action = words.size() > 1 && words[0] == "backup" ? words[1] : "";
    // expected is the number of words the action takes: two for list, three for add and remove,
    // which carry the destination.
    std::size_t expected = 2;
    if (action == "add" || action == "remove") {
        options.mode = action == "add" ? ProgramOptions::Mode::oscBackupAdd
                                       : ProgramOptions::Mode::oscBackupRemove;
        expected = 3;
        // A missing destination is excused when --help was given, so "osc backup add --help"
        // yields help rather than an error.
        if (words.size() < expected && !help) {
            throw ProgramOptionsError::missingDestination("osc backup " + std::string(action));
        }
        if (words.size() >= expected) {
            options.oscBackup = std::string(words[2]);
        }
    } else if (action == "list") {
        options.mode = ProgramOptions::Mode::oscBackupList;
    } else {
        std::string given;
        // The error names every word as typed, joined by single spaces: "osc backup frob x"
        // reports "backup frob x", and "osc" alone reports an empty text.
        for (const std::string_view word : words) {
            given += (given.empty() ? "" : " ") + std::string(word);
        }
        throw ProgramOptionsError::unknownOSCCommand(given);
    }
    // An extra word, such as "x" in "osc backup list x", is reported as an unknown option.
    if (words.size() > expected) {
        throw ProgramOptionsError::unknownOption(std::string(words[expected]));
    }
    if (help) {
        options.mode = ProgramOptions::Mode::help;
        // Cleared so that a help result carries no destination, whatever was typed.
        options.oscBackup.clear();
    }
    return options;
}

// midi list [--midi=...] | midi connect NAME | midi disconnect NAME: a name may be
// anything, even a text that looks like an option, and is kept as given.
ProgramOptions parseMIDICommand(std::span<const std::string_view> arguments) {
    ProgramOptions options;
    const std::string_view word = arguments.size() > 1 ? arguments[1] : std::string_view();
    if (word == "connect" || word == "disconnect") {
        options.mode = word == "connect" ? ProgramOptions::Mode::midiConnect
                                         : ProgramOptions::Mode::midiDisconnect;
        // connect and disconnect take exactly one name. The name is matched only against "--help",
        // so any other text, even one starting with dashes, becomes the destination.
        if (arguments.size() == 3 && arguments[2] == "--help") {
            options.mode = ProgramOptions::Mode::help;
        } else if (arguments.size() < 3) {
            throw ProgramOptionsError::missingMIDIDestination("midi " + std::string(word));
        } else if (arguments.size() > 3) {
            throw ProgramOptionsError::unknownOption(std::string(arguments[3]));
        } else {
            options.midiDestination = std::string(arguments[2]);
        }
        return options;
    }
    // Also catches "midi" alone, reported with an empty word.
    if (word != "list") {
        throw ProgramOptionsError::unknownMIDICommand(std::string(word));
    }
    options.mode = ProgramOptions::Mode::midiList;
    std::optional<MIDIBackendChoice> midi;
    // After list, --help may stand anywhere and sets help at once; the loop still checks every
    // remaining argument.
    for (const std::string_view argument : arguments.subspan(2)) {
        if (argument == "--help") {
            options.mode = ProgramOptions::Mode::help;
        } else if (argument.starts_with(midiPrefix)) {
            if (midi) {
                throw ProgramOptionsError::repeatedOption("--midi");
            }
            const std::string_view value = argument.substr(midiPrefix.size());
            midi = parseMIDIBackendChoice(value);
            if (!midi) {
                throw ProgramOptionsError::invalidMIDIBackend(std::string(value));
            }
        } else {
            throw ProgramOptionsError::unknownOption(std::string(argument));
        }
    }
    options.midi = midi.value_or(MIDIBackendChoice::automatic);
    return options;
}

} // namespace

ProgramOptions ProgramOptions::parse(std::span<const std::string_view> arguments) {
    if (!arguments.empty() && (arguments[0] == "status" || arguments[0] == "monitor" ||
                               arguments[0] == "doctor" || arguments[0] == "ledger")) {
        return parseCommand(arguments);
    }
    if (!arguments.empty() && arguments[0] == "osc") {
        return parseOSCCommand(arguments);
    }
    if (!arguments.empty() && arguments[0] == "midi") {
        return parseMIDICommand(arguments);
    }
    ProgramOptions options;
    bool headless = false;
    bool help = false;
    bool version = false;
    std::optional<MIDIBackendChoice> midi;
    // A plain iterator rather than a range loop, because --port N consumes the next argument by
    // advancing the iterator inside the body.
    for (auto next = arguments.begin(); next != arguments.end(); ++next) {
        const std::string_view argument = *next;
        if (argument == "--help") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else if (argument == "--headless") {
            if (headless) {
                throw ProgramOptionsError::repeatedOption("--headless");
            }
            headless = true;
        } else if (argument.starts_with(midiPrefix)) {
            if (midi) {
                throw ProgramOptionsError::repeatedOption("--midi");
            }
            const std::string_view value = argument.substr(midiPrefix.size());
            midi = parseMIDIBackendChoice(value);
            if (!midi) {
                throw ProgramOptionsError::invalidMIDIBackend(std::string(value));
            }
        } else if (argument == portOption || argument.starts_with(portPrefix)) {
            if (options.port) {
                throw ProgramOptionsError::repeatedOption(std::string(portOption));
            }
            if (argument != portOption) {
                options.port = portFrom(argument.substr(portPrefix.size()));
            } else if (++next == arguments.end()) {
                throw ProgramOptionsError::missingValue(std::string(portOption));
            } else {
                options.port = portFrom(*next);
            }
        } else {
            throw ProgramOptionsError::unknownOption(std::string(argument));
        }
    }
    // Precedence is help, then version, then headless; with none of them the default tray mode
    // stays. An invalid argument still throws even alongside --help, since the loop has already
    // checked them all.
    if (help) {
        options.mode = Mode::help;
    } else if (version) {
        options.mode = Mode::version;
    } else if (headless) {
        options.mode = Mode::headless;
    }
    // Without --midi the automatic choice applies.
    options.midi = midi.value_or(MIDIBackendChoice::automatic);
    return options;
}

// A fixed text listing each command form parse accepts; a new mode or option shows in --help only
// once it is added here.
std::string ProgramOptions::usage() {
    return "Usage: varnello-bridge [--headless] [--midi=auto|alsa|jack] [--port N]\n"
           "       varnello-bridge status [--json]\n"
           "       varnello-bridge monitor [--json]\n"
           "       varnello-bridge doctor [--json]\n"
           "       varnello-bridge ledger status | ledger set-aside [--yes]\n"
           "       varnello-bridge osc backup add HOST:PORT | osc backup remove HOST:PORT\n"
           "       varnello-bridge osc backup list\n"
           "       varnello-bridge midi list [--midi=auto|alsa|jack]\n"
           "       varnello-bridge midi connect NAME | midi disconnect NAME\n"
           "       varnello-bridge --help | --version\n"
           "\n"
           "Connects the Varnello app on iPads to this computer's MIDI and OSC programs.\n"
           "\n"
           "  --headless    run without the tray icon, as a service (logs to standard error,\n"
           "                or to the journal under systemd)\n"
           "  --midi=auto   the ALSA sequencer when it can be opened, else a running JACK\n"
           "                server (the default)\n"
           "  --midi=alsa   the ALSA sequencer\n"
           "  --midi=jack   a running JACK server\n"
           "  --port N      let iPads connect on TCP port N (1 to 65535) instead of a port\n"
           "                the system chooses; wins over the preference \"iPadPort\"\n"
           "  --help        show this text\n"
           "  --version     show the version\n"
           "\n"
           "  status               how the running bridge is doing (exit status 3 when none\n"
           "                       runs); --json prints one JSON object\n"
           "  monitor              one line per event of the running bridge as it happens:\n"
           "                       iPads, every command with its answer and times, the\n"
           "                       MIDI output, the listener, the ledger; until Ctrl+C\n"
           "                       (exit status 3 when none runs); --json prints one\n"
           "                       JSON object per event\n"
           "  doctor               checks what the bridge needs here (avahi-daemon, the\n"
           "                       network, the firewall, MIDI, OSC, the ledger's disk)\n"
           "                       and says what to do; exit status 1 when a check fails\n"
           "  ledger status        the command ledger's folder, files, fill and whether\n"
           "                       they load (exit status 1 when they do not)\n"
           "  ledger set-aside     moves the ledger's two files into a new folder beside\n"
           "                       them, so that the next start begins a fresh ledger;\n"
           "                       only with --yes, and only while no bridge runs\n"
           "  osc backup add HOST:PORT\n"
           "                       every OSC cue also goes to HOST:PORT, after the main\n"
           "                       destination (at most 8 backups; an IPv6 address in\n"
           "                       brackets, [::1]:9000); a running bridge applies it at once\n"
           "  osc backup remove HOST:PORT\n"
           "                       no longer sends cues there\n"
           "  osc backup list      the backups, with their state when a bridge runs\n"
           "  midi list            the MIDI destinations the MIDI system offers, those named\n"
           "                       in the preference \"midiDestinations\" and those connected\n"
           "  midi connect NAME    keep the bridge's MIDI port connected to NAME (\"client\" or\n"
           "                       \"client:port\"), now and whenever it appears again\n"
           "  midi disconnect NAME no longer; the connection the bridge made goes\n";
}

FrontEnd chooseFrontEnd(ProgramOptions::Mode mode, const char* display,
                        const char* waylandDisplay) noexcept {
    // Every mode but tray, including help, status and the other commands, reports headless here.
    if (mode != ProgramOptions::Mode::tray) {
        return FrontEnd::headless;
    }
    // A variable counts only when it is set and not empty. Example: DISPLAY empty and
    // WAYLAND_DISPLAY unset gives headlessWithoutDisplay.
    const auto present = [](const char* value) { return value != nullptr && *value != '\0'; };
    if (present(display) || present(waylandDisplay)) {
        return FrontEnd::tray;
    }
    return FrontEnd::headlessWithoutDisplay;
}

} // namespace varnello
