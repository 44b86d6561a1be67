#pragma once

#include "support/TypedError.h"

#include <string>
#include <utility>

namespace varnello {

enum class ProgramOptionsErrorCode {
    unknownOption,
    invalidMIDIBackend,
    repeatedOption,
    invalidPort,
    missingValue,
    unknownLedgerCommand,
    unknownMIDICommand,
    missingMIDIDestination,
    unknownOSCCommand,
    missingDestination,
};

// What a ProgramOptionsError's text names.
struct ProgramOptionsErrorValues {
    std::string argument;

    friend bool operator==(const ProgramOptionsErrorValues&,
                           const ProgramOptionsErrorValues&) = default;
};

// Why the command line was refused; the program prints the text and exits with
// status 2. Thread-safe (a plain value).
class ProgramOptionsError
    : public TypedError<ProgramOptionsError, ProgramOptionsErrorCode, ProgramOptionsErrorValues> {
public:
    static ProgramOptionsError unknownOption(std::string option);
    static ProgramOptionsError invalidMIDIBackend(std::string value);
    static ProgramOptionsError repeatedOption(std::string option);
    static ProgramOptionsError unknownLedgerCommand(std::string word);
    static ProgramOptionsError unknownMIDICommand(std::string word);
    // "midi connect" or "midi disconnect" without a name.
    static ProgramOptionsError missingMIDIDestination(std::string command);
    // A --port value that is not a TCP port from 1 to 65535.
    static ProgramOptionsError invalidPort(std::string value);
    // An option that takes a value given last, without one.
    static ProgramOptionsError missingValue(std::string option);
    // The words after "osc", when they are no OSC command.
    static ProgramOptionsError unknownOSCCommand(std::string words);
    // "osc backup add" or "osc backup remove" without HOST:PORT.
    static ProgramOptionsError missingDestination(std::string command);

    // The option or value the text names.
    const std::string& argument() const noexcept { return values().argument; }

private:
    friend TypedError;

    ProgramOptionsError(Code code, Values values) : TypedError(code, std::move(values)) {}
    static std::string describe(Code code, const Values& values);
};

} // namespace varnello
