/*
 * Makes VirtualMIDISourceError values: coreMIDI stores the failed operation and its status, which
 * describe formats into the message text.
 */
#include "outputs/VirtualMIDISourceError.h"

#include <utility>

namespace varnello {

std::string VirtualMIDISourceError::describe(Code code, const Values& values) {
    switch (code) {
    case Code::coreMIDI:
        return "CoreMIDI could not perform \u2018" + values.operation + "\u2019 (" +
               std::to_string(values.status) + ").";
    }
    // A code outside the switch yields an empty message.
    return {};
}

VirtualMIDISourceError VirtualMIDISourceError::coreMIDI(std::string operation,
                                                        std::int32_t status) {
    return VirtualMIDISourceError(Code::coreMIDI, {std::move(operation), status});
}

} // namespace varnello
