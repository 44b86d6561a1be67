/*
 * Builds the command-line errors and their wording. Each named factory wraps one Code together
 * with the single offending text (an option, value, word or command) in Values. describe turns a
 * code and that text into an English sentence that quotes the text in curly single quotes.
 */
#include "app/ProgramOptionsError.h"

#include <utility>

namespace varnello {

std::string ProgramOptionsError::describe(Code code, const Values& values) {
    // Every code uses this same single field, so the factories differ only in the code they pass.
    const std::string& argument = values.argument;
    switch (code) {
    case Code::unknownOption:
        // Example: unknownOption("--bogus") reads "Unknown option '--bogus'." with curly quotes.
        return "Unknown option \u2018" + argument + "\u2019.";
    case Code::invalidMIDIBackend:
        return "The MIDI system must be auto, alsa or jack, not \u2018" + argument + "\u2019.";
    case Code::repeatedOption:
        return "The option \u2018" + argument + "\u2019 is given more than once.";
    case Code::unknownLedgerCommand:
        return "The ledger command must be \u2018status\u2019 or \u2018set-aside\u2019, not "
               "\u2018" +
               argument + "\u2019.";
    case Code::unknownMIDICommand:
        return "The midi command must be \u2018list\u2019, \u2018connect\u2019 or "
               "\u2018disconnect\u2019, not \u2018" +
               argument + "\u2019.";
    case Code::missingMIDIDestination:
        // Here and for missingDestination the text is the command, such as "midi connect", not the
        // missing value itself.
        return "\u2018" + argument +
               "\u2019 needs the name of a MIDI destination (varnello-bridge midi list shows "
               "them).";
    case Code::invalidPort:
        return "The option \u2018--port\u2019 needs a TCP port between 1 and 65535, not \u2018" +
               argument + "\u2019.";
    case Code::missingValue:
        return "The option \u2018" + argument + "\u2019 needs a value.";
    // The text is every word after osc except --help, so it may hold spaces or be empty.
    case Code::unknownOSCCommand:
        return "The OSC command must be \u2018backup add HOST:PORT\u2019, \u2018backup remove "
               "HOST:PORT\u2019 or \u2018backup list\u2019, not \u2018" +
               argument + "\u2019.";
    case Code::missingDestination:
        return "\u2018" + argument + "\u2019 needs a destination, HOST:PORT.";
    }
    // Reached only for a code outside the enumerators; the description is then empty.
    return {};
}

ProgramOptionsError ProgramOptionsError::unknownOption(std::string option) {
    // The text is moved into Values, so the factories take it by value.
    return ProgramOptionsError(Code::unknownOption, {std::move(option)});
}

ProgramOptionsError ProgramOptionsError::invalidMIDIBackend(std::string value) {
    return ProgramOptionsError(Code::invalidMIDIBackend, {std::move(value)});
}

ProgramOptionsError ProgramOptionsError::repeatedOption(std::string option) {
    return ProgramOptionsError(Code::repeatedOption, {std::move(option)});
}

ProgramOptionsError ProgramOptionsError::unknownLedgerCommand(std::string word) {
    return ProgramOptionsError(Code::unknownLedgerCommand, {std::move(word)});
}

ProgramOptionsError ProgramOptionsError::unknownMIDICommand(std::string word) {
    return ProgramOptionsError(Code::unknownMIDICommand, {std::move(word)});
}

ProgramOptionsError ProgramOptionsError::missingMIDIDestination(std::string command) {
    return ProgramOptionsError(Code::missingMIDIDestination, {std::move(command)});
}

ProgramOptionsError ProgramOptionsError::invalidPort(std::string value) {
    return ProgramOptionsError(Code::invalidPort, {std::move(value)});
}

ProgramOptionsError ProgramOptionsError::missingValue(std::string option) {
    return ProgramOptionsError(Code::missingValue, {std::move(option)});
}

ProgramOptionsError ProgramOptionsError::unknownOSCCommand(std::string words) {
    return ProgramOptionsError(Code::unknownOSCCommand, {std::move(words)});
}

ProgramOptionsError ProgramOptionsError::missingDestination(std::string command) {
    return ProgramOptionsError(Code::missingDestination, {std::move(command)});
}

} // namespace varnello
