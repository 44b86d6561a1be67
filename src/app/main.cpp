/*
 * Entry point of varnello-bridge. It blocks the termination signals, raises the descriptor limit
 * and parses the arguments. It then either runs one of the one-shot commands and returns its exit
 * code, or falls through to run the bridge itself with a tray or headless front end. Usage errors
 * exit with 2; exceptions from the ledger commands or the bridge are printed to stderr and exit
 * with 1.
 */
#include "app/BridgeProgram.h"
#include "app/DoctorCommand.h"
#include "app/LedgerCommands.h"
#include "app/MIDICommand.h"
#include "app/MonitorCommand.h"
#include "app/ProgramOptions.h"
#include "app/ProgramOptionsError.h"
#include "app/TerminationSignals.h"
#include "ledger/CommandLedger.h"
#include "ledger/PosixLedgerFileSystem.h"
#include "server/DescriptorLimit.h"
#include "support/JournalLogSink.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    using namespace varnello;
    // Before Qt or the server start a thread, so that every thread inherits it.
    TerminationSignals::block();
    raiseDescriptorLimit();

    ProgramOptions options;
    try {
        // Skips argv[0], the program name, when present; with argc 0 the range is empty instead of
        // starting past the end.
        const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
        options = ProgramOptions::parse(arguments);
    } catch (const ProgramOptionsError& error) {
        std::fprintf(stderr, "varnello-bridge: %s\nTry \u2018varnello-bridge --help\u2019.\n",
                     error.what());
        // Exit status 2 sets a usage error apart from a run that failed with 1.
        return 2;
    }
    switch (options.mode) {
    case ProgramOptions::Mode::help:
        std::fputs(ProgramOptions::usage().c_str(), stdout);
        return 0;
    case ProgramOptions::Mode::version:
        std::printf("varnello-bridge %s\n", VARNELLO_VERSION);
        return 0;
    case ProgramOptions::Mode::status:
        return runStatusCommand(argc, argv, options.json);
    case ProgramOptions::Mode::monitor:
        return runMonitorCommand(argc, argv, options.json);
    case ProgramOptions::Mode::oscBackupAdd:
    case ProgramOptions::Mode::oscBackupRemove:
    case ProgramOptions::Mode::oscBackupList:
        return runOSCBackupCommand(argc, argv, options);
    case ProgramOptions::Mode::midiList:
    case ProgramOptions::Mode::midiConnect:
    case ProgramOptions::Mode::midiDisconnect:
        return runMIDICommand(argc, argv, options);
    case ProgramOptions::Mode::doctor:
        return runDoctorCommand(argc, argv, options.json);
    case ProgramOptions::Mode::ledgerStatus:
    case ProgramOptions::Mode::ledgerSetAside:
        // The ledger commands first need the POSIX file system and the standard ledger file
        // located. Any exception there or in the command itself is printed and exits with 1.
        try {
            const auto fileSystem = std::make_shared<PosixLedgerFileSystem>();
            const auto ledgerFile = CommandLedger::standardFile(*fileSystem);
            if (options.mode == ProgramOptions::Mode::ledgerStatus) {
                return printLedgerStatus(fileSystem, ledgerFile, std::cout);
            }
            return setLedgerAside(*fileSystem, ledgerFile, options.yes,
                                  std::chrono::system_clock::now(), std::cout);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "varnello-bridge: %s\n", error.what());
            return 1;
        }
    // Tray and headless leave the switch and share the path below. chooseFrontEnd gets the display
    // variables, which are null pointers when unset.
    case ProgramOptions::Mode::tray:
    case ProgramOptions::Mode::headless:
        break;
    }
    const FrontEnd frontEnd =
        chooseFrontEnd(options.mode, std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
    try {
        return runBridgeProgram(argc, argv, options, frontEnd, makeProgramLogSink());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "varnello-bridge: %s\n", error.what());
        return 1;
    }
}
