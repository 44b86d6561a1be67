#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace varnello {

// One address of a network interface, as the system lists it.
struct InterfaceAddress {
    enum class Family { ipv4, ipv6 };

    std::string interfaceName;
    Family family = Family::ipv4;
    // In its usual text form ("192.168.1.20", "2001:db8::20").
    std::string address;
    bool up = true;
    bool loopback = false;

    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// The addresses an iPad on the local network can type to reach this computer: those
// of interfaces that are up, not loopback and not a container's or a virtual
// machine's bridge or link (docker0, br-…, virbr0, veth…), IPv4 before IPv6, without
// IPv6 link-local ones (unusable without a zone). Pure; thread-safe.
std::vector<InterfaceAddress> reachableAddresses(std::span<const InterfaceAddress> listed);

// The same, of this computer's interfaces now (getifaddrs); empty when they cannot be
// listed. Thread-safe.
std::vector<InterfaceAddress> reachableAddresses();

// "192.168.1.20:61885 (wlan0)", "[2001:db8::20]:61885 (wlan0)".
std::string addressToType(const InterfaceAddress& address, std::uint16_t port);

// Each reachable address with the port.
std::vector<std::string> addressesToType(std::span<const InterfaceAddress> reachable,
                                         std::uint16_t port);

} // namespace varnello
