/*
 * Maps the backend setting between text and enum, and builds the MIDISystem and its patchbay.
 * JackMIDISystem reports midiBackendChoiceName(jack) as its systemName, and that is how
 * makeMIDIPatchbay pairs a patchbay with its system.
 */
#include "outputs/MIDIBackendChoice.h"

#include "outputs/AlsaMIDIPatchbay.h"
#include "outputs/AlsaMIDISystem.h"
#include "outputs/FallbackMIDISystem.h"
#include "outputs/JackMIDIPatchbay.h"
#include "outputs/JackMIDISystem.h"

namespace varnello {

std::optional<MIDIBackendChoice> parseMIDIBackendChoice(std::string_view text) noexcept {
    if (text == "auto") {
        return MIDIBackendChoice::automatic;
    }
    if (text == "alsa") {
        return MIDIBackendChoice::alsa;
    }
    if (text == "jack") {
        return MIDIBackendChoice::jack;
    }
    return std::nullopt;
}

std::string_view midiBackendChoiceName(MIDIBackendChoice choice) noexcept {
    switch (choice) {
    case MIDIBackendChoice::alsa:
        return "alsa";
    case MIDIBackendChoice::jack:
        return "jack";
    case MIDIBackendChoice::automatic:
        break;
    }
    // Any value the switch does not return for, automatic included, is named "auto".
    return "auto";
}

std::unique_ptr<MIDISystem> makeMIDISystem(MIDIBackendChoice choice) {
    switch (choice) {
    case MIDIBackendChoice::alsa:
        return std::make_unique<AlsaMIDISystem>();
    case MIDIBackendChoice::jack:
        return std::make_unique<JackMIDISystem>();
    case MIDIBackendChoice::automatic:
        break;
    }
    // Automatic hands both systems to FallbackMIDISystem, ALSA first.
    return std::make_unique<FallbackMIDISystem>(std::make_unique<AlsaMIDISystem>(),
                                                std::make_unique<JackMIDISystem>());
}

std::unique_ptr<MIDIPatchbay> makeMIDIPatchbay(std::string_view systemName) {
    if (systemName == midiBackendChoiceName(MIDIBackendChoice::alsa)) {
        return std::make_unique<AlsaMIDIPatchbay>();
    }
    if (systemName == midiBackendChoiceName(MIDIBackendChoice::jack)) {
        return std::make_unique<JackMIDIPatchbay>();
    }
    // "auto" or any other name gets no patchbay.
    return nullptr;
}

} // namespace varnello
