#include "outputs/MIDIDestinationKeeper.h"

#include "outputs/MIDIDestinationMatch.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace varnello {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

struct MIDIDestinationKeeper::Core : std::enable_shared_from_this<Core> {
    enum class PatchbayState { closed, open };

    Core(PatchbayFactory factory, Executor& executor)
        : makePatchbay(std::move(factory)), context(executor) {}

    ~Core() { closePatchbay(); }

    void assertOnContext() const noexcept { assert(context.isCurrent()); }

    // Any thread: runs `step` on the context while the keeper lives.
    template <typename Step>
    void post(Step step, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        auto work = [weak = weak_from_this(), step = std::move(step)]() mutable {
            if (auto self = weak.lock()) {
                step(*self);
            }
        };
        if (delay.count() == 0) {
            context.post(std::move(work));
        } else {
            context.postAfter(delay, std::move(work));
        }
    }

    void attemptOpening() {
        assertOnContext();
        reopenScheduled = false;
        if (patchbayState == PatchbayState::open || !source || !patchbay) {
            return;
        }
        // The handler runs on the system's thread: it only passes the event on,
        // and never holds the keeper there, whose end would close the patchbay
        // from inside the system's own callback.
        const MIDIStatus status = patchbay->open(
            [weak = weak_from_this(), executor = &context](const MIDIPatchbay::Event& event) {
                executor->post([weak, event] {
                    if (auto self = weak.lock()) {
                        self->handle(event);
                    }
                });
            });
        if (status != 0) {
            scheduleOpening();
            return;
        }
        patchbayState = PatchbayState::open;
        scan();
    }

    void scheduleOpening() {
        if (!reopenScheduled) {
            reopenScheduled = true;
            post([](Core& core) { core.attemptOpening(); }, reopenInterval);
        }
    }

    void handle(const MIDIPatchbay::Event& event) {
        assertOnContext();
        if (patchbayState != PatchbayState::open) {
            return;
        }
        switch (event.kind) {
        case MIDIPatchbay::Event::Kind::vanished:
            vanished.insert(event.address);
            break;
        case MIDIPatchbay::Event::Kind::changed:
            break;
        case MIDIPatchbay::Event::Kind::lost:
            closePatchbay();
            scan();
            scheduleOpening();
            return;
        }
        // Announcements come in bursts (a client and its ports): one look serves them all.
        if (!scanScheduled) {
            scanScheduled = true;
            post([](Core& core) { core.scan(); });
        }
    }

    // Whether `address` went away at some moment since the last look, even if
    // something is back at the same address now.
    bool vanishedSinceLastScan(const std::string& address) const {
        return vanished.contains(address) ||
               vanished.contains(std::string(MIDIPatchbay::clientPart(address)));
    }

    void scan() {
        assertOnContext();
        scanScheduled = false;
        MIDIDestinationsView next;
        next.available = patchbayState == PatchbayState::open;
        std::vector<MIDIPatchbay::Port> ports;
        std::optional<std::vector<std::string>> connections;
        if (next.available) {
            ports = patchbay->inputPorts();
            if (source) {
                // Never the bridge's own client, whatever its ports call themselves.
                const auto own = MIDIPatchbay::clientPart(*source);
                std::erase_if(ports, [own](const MIDIPatchbay::Port& port) {
                    return MIDIPatchbay::clientPart(port.address) == own;
                });
                connections = patchbay->connectionsFrom(*source);
            }
        }
        if (next.available) {
            // A connection whose destination went, went with it. (Not one merely
            // missing from the list: JACK lists a new connection a cycle late.)
            std::erase_if(made, [&](const std::string& address) {
                return vanishedSinceLastScan(address) ||
                       std::none_of(
                           ports.begin(), ports.end(),
                           [&](const MIDIPatchbay::Port& port) { return port.address == address; });
            });
        }
        for (auto& destination : destinations) {
            keep(destination, ports, connections);
        }
        vanished.clear();
        for (const auto& port : ports) {
            const bool named = std::any_of(destinations.begin(), destinations.end(),
                                           [&](const MIDIDestinationStatus& status) {
                                               return status.address == port.address;
                                           });
            // What takes no connection is shown only where a name found it.
            if (port.acceptsConnections || named) {
                next.offers.push_back({port.address, port.clientName, port.portName, named,
                                       connections && contains(*connections, port.address)});
            }
        }
        next.destinations = destinations;
        publish(std::move(next));
    }

    // One destination's step of a look: find it, and connect it if it should be.
    void keep(MIDIDestinationStatus& destination, const std::vector<MIDIPatchbay::Port>& ports,
              std::optional<std::vector<std::string>>& connections) {
        const auto port = matchMIDIDestination(destination.name, ports);
        if (!port) {
            destination.state = MIDIDestinationState::notPresent;
            destination.address.clear();
            destination.refusal.clear();
            return;
        }
        const bool appeared =
            destination.address != port->address || vanishedSinceLastScan(destination.address);
        destination.address = port->address;
        if (connections && contains(*connections, port->address)) {
            destination.state = MIDIDestinationState::connected;
            destination.refusal.clear();
            return;
        }
        if (!connections) {
            // No port of the bridge's to connect from (yet).
            if (appeared || destination.state != MIDIDestinationState::refused) {
                destination.state = MIDIDestinationState::notConnected;
                destination.refusal.clear();
            }
            return;
        }
        if (destination.state == MIDIDestinationState::refused && !appeared) {
            return;
        }
        const MIDIStatus status = patchbay->connect(*source, port->address);
        if (status == 0 || status == MIDIPatchbay::alreadyConnected) {
            if (status == 0) {
                made.insert(port->address);
            }
            connections->push_back(port->address);
            destination.state = MIDIDestinationState::connected;
            destination.refusal.clear();
        } else {
            destination.state = MIDIDestinationState::refused;
            destination.refusal = patchbay->describe(status);
        }
    }

    void setNames(std::vector<std::string> names) {
        assertOnContext();
        std::vector<MIDIDestinationStatus> next;
        for (auto& name : names) {
            const bool repeated =
                std::any_of(next.begin(), next.end(), [&](const MIDIDestinationStatus& status) {
                    return status.name == name;
                });
            if (repeated) {
                continue;
            }
            const auto kept = std::find_if(
                destinations.begin(), destinations.end(),
                [&](const MIDIDestinationStatus& status) { return status.name == name; });
            next.push_back(kept != destinations.end()
                               ? *kept
                               : MIDIDestinationStatus{
                                     std::move(name), MIDIDestinationState::notPresent, {}, {}});
        }
        for (const auto& old : destinations) {
            const bool stillNamed =
                std::any_of(next.begin(), next.end(), [&](const MIDIDestinationStatus& status) {
                    return status.name == old.name || status.address == old.address;
                });
            if (!stillNamed && made.contains(old.address)) {
                if (patchbayState == PatchbayState::open && source) {
                    patchbay->disconnect(*source, old.address);
                }
                made.erase(old.address);
            }
        }
        destinations = std::move(next);
        scan();
    }

    void sourceOpened(std::string openedOn, std::string address) {
        assertOnContext();
        if (openedOn != systemName || !patchbay) {
            // The first system, or another one than before (a start without
            // any, then the one that came).
            closePatchbay();
            systemName = std::move(openedOn);
            patchbay = makePatchbay(systemName);
        }
        // A new port, even at the old address: what the old one had went with
        // it, and every named destination is worth a try from the new one.
        made.clear();
        for (auto& destination : destinations) {
            if (destination.state == MIDIDestinationState::refused) {
                destination.state = MIDIDestinationState::notConnected;
                destination.refusal.clear();
            }
        }
        source = std::move(address);
        if (patchbayState == PatchbayState::closed) {
            attemptOpening();
            return;
        }
        scan();
    }

    void sourceLost() {
        assertOnContext();
        source.reset();
        made.clear();
        closePatchbay();
        scan();
    }

    void closePatchbay() noexcept {
        if (patchbay) {
            patchbay->close();
        }
        patchbayState = PatchbayState::closed;
    }

    void publish(MIDIDestinationsView next) {
        ChangeHandler handler;
        {
            std::lock_guard lock(viewMutex);
            if (next == published) {
                return;
            }
            published = next;
            handler = onChange;
        }
        if (handler) {
            handler(next);
        }
    }

    PatchbayFactory makePatchbay;
    Executor& context;
    // The system the bridge's port was last opened on, and its patchbay.
    std::string systemName;
    std::unique_ptr<MIDIPatchbay> patchbay;
    PatchbayState patchbayState = PatchbayState::closed;
    bool reopenScheduled = false;
    bool scanScheduled = false;
    std::vector<MIDIDestinationStatus> destinations;
    // The bridge's port, as the system addresses it.
    std::optional<std::string> source;
    // Destinations connected from `source` by this keeper: the only
    // connections it may remove.
    std::set<std::string> made;
    // Ports and clients that went since the last look.
    std::set<std::string> vanished;
    // Guards what other threads read and set.
    mutable std::mutex viewMutex;
    MIDIDestinationsView published;
    ChangeHandler onChange;
};

MIDIDestinationKeeper::MIDIDestinationKeeper(PatchbayFactory makePatchbay, Executor& context)
    : core_(std::make_shared<Core>(std::move(makePatchbay), context)) {}

MIDIDestinationKeeper::~MIDIDestinationKeeper() = default;

void MIDIDestinationKeeper::setNames(std::vector<std::string> names) {
    core_->post(
        [names = std::move(names)](Core& core) mutable { core.setNames(std::move(names)); });
}

void MIDIDestinationKeeper::sourceOpened(std::string systemName, std::string address) {
    core_->post(
        [systemName = std::move(systemName), address = std::move(address)](Core& core) mutable {
            core.sourceOpened(std::move(systemName), std::move(address));
        });
}

void MIDIDestinationKeeper::setChangeHandler(ChangeHandler onChange) {
    std::lock_guard lock(core_->viewMutex);
    core_->onChange = std::move(onChange);
}

void MIDIDestinationKeeper::sourceLost() {
    core_->post([](Core& core) { core.sourceLost(); });
}

MIDIDestinationsView MIDIDestinationKeeper::view() const {
    std::lock_guard lock(core_->viewMutex);
    return core_->published;
}

} // namespace varnello
