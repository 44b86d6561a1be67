/*
 * Lists this computer's addresses through getifaddrs and keeps the ones an iPad could type. The
 * system form turns each IPv4 or IPv6 entry into an InterfaceAddress and passes the list to the
 * pure form, which does all the filtering and ordering, so it can also be fed a list built by
 * hand. The formatting functions turn the kept addresses into host:port texts with the interface
 * name.
 */
#include "app/NetworkAddresses.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string_view>

namespace varnello {

namespace {

// Interfaces that containers and virtual machines bring: an iPad never reaches the
// bridge through them.
constexpr std::array<std::string_view, 13> virtualPrefixes = {
    "docker", "br-",    "virbr",   "veth", "vnet",         "lxcbr", "lxdbr",
    "cni",    "podman", "flannel", "cali", "vxlan.calico", "kube-",
};

// Matches by prefix only, so docker0 and veth1234 both count, as does any interface whose name
// starts with one of these prefixes.
bool isVirtual(std::string_view name) {
    return std::any_of(virtualPrefixes.begin(), virtualPrefixes.end(),
                       [name](std::string_view prefix) { return name.starts_with(prefix); });
}

bool isIPv6LinkLocal(const std::string& address) {
    in6_addr parsed{};
    // A text that does not parse as IPv6 is not treated as link-local.
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1 && IN6_IS_ADDR_LINKLOCAL(&parsed);
}

} // namespace

std::vector<InterfaceAddress> reachableAddresses(std::span<const InterfaceAddress> listed) {
    std::vector<InterfaceAddress> reachable;
    // Two passes over the list put every IPv4 address before any IPv6 one and keep the listed
    // order within each family.
    for (const auto family : {InterfaceAddress::Family::ipv4, InterfaceAddress::Family::ipv6}) {
        for (const InterfaceAddress& address : listed) {
            if (address.family != family || !address.up || address.loopback ||
                isVirtual(address.interfaceName) ||
                (family == InterfaceAddress::Family::ipv6 && isIPv6LinkLocal(address.address))) {
                continue;
            }
            // Duplicates are dropped by full equality, so the same address on two interfaces is
            // kept twice.
            if (std::find(reachable.begin(), reachable.end(), address) == reachable.end()) {
                reachable.push_back(address);
            }
        }
    }
    return reachable;
}

std::vector<InterfaceAddress> reachableAddresses() {
    ifaddrs* first = nullptr;
    // On failure there is no list to free, so the function returns at once with nothing.
    if (::getifaddrs(&first) != 0) {
        return {};
    }
    std::vector<InterfaceAddress> listed;
    for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
        // Entries without an address or name are skipped before their fields are read.
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        InterfaceAddress address;
        address.interfaceName = entry->ifa_name;
        address.up = (entry->ifa_flags & IFF_UP) != 0;
        address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        // The IPv4 branch relies on the default family of ipv4; only the IPv6 branch sets the
        // family.
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            ::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            ::inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text);
            address.family = InterfaceAddress::Family::ipv6;
        } else {
            // Any other family, such as a link-layer entry, is not listed.
            continue;
        }
        address.address = text;
        listed.push_back(std::move(address));
    }
    ::freeifaddrs(first);
    return reachableAddresses(listed);
}

std::string addressToType(const InterfaceAddress& address, std::uint16_t port) {
    // IPv6 hosts are bracketed so the colon before the port is not read as part of the address.
    const std::string host = address.family == InterfaceAddress::Family::ipv6
                                 ? "[" + address.address + "]"
                                 : address.address;
    return host + ":" + std::to_string(port) + " (" + address.interfaceName + ")";
}

std::vector<std::string> addressesToType(std::span<const InterfaceAddress> reachable,
                                         std::uint16_t port) {
    std::vector<std::string> texts;
    for (const InterfaceAddress& address : reachable) {
        texts.push_back(addressToType(address, port));
    }
    return texts;
}

} // namespace varnello
