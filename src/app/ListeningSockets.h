#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace varnello {

// A TCP socket that listens, as /proc/net/tcp and tcp6 list it: every user's, with
// the user that owns it. Thread-safe (no shared state).
struct ListeningSocket {
    // "127.0.0.1", "0.0.0.0", "::".
    std::string address;
    std::uint16_t port = 0;
    uid_t uid = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const ListeningSocket&, const ListeningSocket&) = default;
};

// The listening sockets of one of those files; `ipv6` for tcp6.
std::vector<ListeningSocket> parseListeningSockets(std::string_view table, bool ipv6);

// Of this computer now.
std::vector<ListeningSocket> listeningSockets();

// The socket that takes connections to 127.0.0.1 on `port`: one bound there or to
// any address; nothing when none listens.
std::optional<ListeningSocket> loopbackListener(const std::vector<ListeningSocket>& sockets,
                                                std::uint16_t port);

// Whether process `pid` holds the socket with this inode (only a process of this user,
// or any for root, can be looked into).
bool processHoldsSocket(pid_t pid, std::uint64_t inode);

} // namespace varnello
