#include "core/BridgePreferencesError.h"

#include <utility>

namespace varnello {

std::string BridgePreferencesError::describe(Code code, const Values& values) {
    switch (code) {
    case Code::invalidHost:
        return "Enter a valid host name or IP address.";
    case Code::invalidPort:
        return "The UDP port must be between 1 and 65535.";
    case Code::saveFailed:
        return "Could not save the Bridge preferences (error " +
               std::to_string(values.errorNumber) + ").";
    case Code::invalidIPadPort:
        return "The preference \u2018iPadPort\u2019 must be a TCP port between 1 and 65535, not "
               "\u2018" +
               values.storedValue + "\u2019.";
    }
    return {};
}

BridgePreferencesError BridgePreferencesError::invalidHost() {
    return BridgePreferencesError(Code::invalidHost, {});
}

BridgePreferencesError BridgePreferencesError::invalidPort() {
    return BridgePreferencesError(Code::invalidPort, {});
}

BridgePreferencesError BridgePreferencesError::saveFailed(int errorNumber) {
    return BridgePreferencesError(Code::saveFailed, {errorNumber, {}});
}

BridgePreferencesError BridgePreferencesError::invalidIPadPort(std::string storedValue) {
    return BridgePreferencesError(Code::invalidIPadPort, {0, std::move(storedValue)});
}

} // namespace varnello
