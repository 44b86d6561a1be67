// The addresses to type on an iPad: which interfaces count, and how each is written.

#include "app/NetworkAddresses.h"

#include <gtest/gtest.h>

namespace varnello {
namespace {

using Family = InterfaceAddress::Family;

// The defaults describe an IPv4 interface that is up and not loopback, so each row passes only the
// arguments that differ from that.
InterfaceAddress listed(std::string name, std::string address, Family family = Family::ipv4,
                        bool up = true, bool loopback = false) {
    return InterfaceAddress{std::move(name), family, std::move(address), up, loopback};
}

TEST(NetworkAddresses, OnlyRealInterfacesThatAreUpIPv4First) {
    const std::vector<InterfaceAddress> all = {
        listed("lo", "127.0.0.1", Family::ipv4, true, true),
        listed("lo", "::1", Family::ipv6, true, true),
        listed("wlan0", "fd00::20", Family::ipv6),
        listed("wlan0", "fe80::1c2:3ff:fe04:506", Family::ipv6),
        listed("wlan0", "192.168.1.20"),
        listed("eth0", "10.0.0.5"),
        listed("eth1", "10.1.0.5", Family::ipv4, false),
        listed("docker0", "172.17.0.1"),
        listed("br-3f2a9c", "172.18.0.1"),
        listed("virbr0", "192.168.122.1"),
        listed("veth12ab", "fd01::1", Family::ipv6),
        listed("lxcbr0", "10.0.3.1"),
        listed("podman0", "10.88.0.1"),
        listed("tailscale0", "100.64.0.7"),
        // A cable straight to an iPad gets a link-local IPv4 address, which works.
        listed("enp3s0", "169.254.10.20"),
        listed("eth0", "10.0.0.5"),
    };
    // The result keeps input order within each family, with IPv4 first. Loopback, the down eth1,
    // the fe80 link-local IPv6 address, and docker0, br-*, virbr0, veth*, lxcbr0 and podman0 are
    // all dropped. The repeated eth0 entry appears once, and fd00::20 moves to the end.
    EXPECT_EQ(reachableAddresses(all),
              (std::vector<InterfaceAddress>{
                  listed("wlan0", "192.168.1.20"), listed("eth0", "10.0.0.5"),
                  listed("tailscale0", "100.64.0.7"), listed("enp3s0", "169.254.10.20"),
                  listed("wlan0", "fd00::20", Family::ipv6)}));
}

TEST(NetworkAddresses, EachIsWrittenWithThePortAndItsInterface) {
    // An IPv6 address goes in brackets so its colons stay apart from the port, and the interface
    // name follows in parentheses.
    EXPECT_EQ(addressToType(listed("wlan0", "192.168.1.20"), 61885), "192.168.1.20:61885 (wlan0)");
    EXPECT_EQ(addressToType(listed("eth0", "2001:db8::20", Family::ipv6), 40123),
              "[2001:db8::20]:40123 (eth0)");
    const std::vector<InterfaceAddress> two = {listed("a", "10.0.0.1"), listed("b", "10.0.0.2")};
    // addressesToType writes each address with the same port, keeping the input order.
    EXPECT_EQ(addressesToType(two, 1),
              (std::vector<std::string>{"10.0.0.1:1 (a)", "10.0.0.2:1 (b)"}));
}

TEST(NetworkAddresses, ThisComputersListHoldsNoLoopbackAddress) {
    // Reads this machine's real interfaces, so it can only check what must be absent; an empty
    // list passes.
    for (const InterfaceAddress& address : reachableAddresses()) {
        EXPECT_NE(address.interfaceName, "lo");
        EXPECT_NE(address.address, "127.0.0.1");
        EXPECT_NE(address.address, "::1");
        EXPECT_FALSE(address.address.empty());
    }
}

} // namespace
} // namespace varnello
