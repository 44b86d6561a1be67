#include "app/ListeningSockets.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sstream>

namespace varnello {

namespace {

// The kernel prints each 32-bit word of the address as the host holds it.
std::optional<std::string> addressFrom(const std::string& hex, bool ipv6) {
    // An IPv4 address is one word of 8 hex digits and an IPv6 address is four; a text of any other
    // length yields nothing.
    const std::size_t words = ipv6 ? 4 : 1;
    if (hex.size() != words * 8) {
        return std::nullopt;
    }
    std::array<std::uint32_t, 4> raw{};
    for (std::size_t i = 0; i < words; ++i) {
        // Each word is parsed as a number and its bytes are copied as they lie in memory, which
        // gives back the byte order the kernel printed. A non-hex text makes stoul throw, and the
        // caller catches it.
        raw[i] = static_cast<std::uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
    }
    // Zero-filled, so a failed inet_ntop leaves an empty string rather than garbage.
    char text[INET6_ADDRSTRLEN] = {};
    if (ipv6) {
        in6_addr address{};
        // Copies all 16 bytes for IPv6; the IPv4 branch copies only the first word.
        std::memcpy(&address, raw.data(), sizeof address);
        ::inet_ntop(AF_INET6, &address, text, sizeof text);
    } else {
        in_addr address{};
        std::memcpy(&address, raw.data(), sizeof address);
        ::inet_ntop(AF_INET, &address, text, sizeof text);
    }
    return std::string(text);
}

std::string readAll(const char* path) {
    // A file that cannot be opened reads as empty and so parses to no sockets.
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

} // namespace

std::vector<ListeningSocket> parseListeningSockets(std::string_view table, bool ipv6) {
    constexpr const char* listening = "0A";
    std::vector<ListeningSocket> sockets;
    std::istringstream lines{std::string(table)};
    std::string line;
    // The first line holds column titles and is skipped before the loop.
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields{std::istream_iterator<std::string>(words),
                                        std::istream_iterator<std::string>()};
        // sl local rem st queues timer retransmits uid timeout inode
        if (fields.size() < 10 || fields[3] != listening) {
            // A row needs at least 10 fields, because the inode is field 9, and its state field
            // must be the listening code; every other row is skipped.
            continue;
        }
        // The local field is "ADDRESS:PORT" in hex; a field with no colon is skipped.
        const auto colon = fields[1].find(':');
        if (colon == std::string::npos) {
            continue;
        }
        // A stoul or stoull failure (text that is not a number, or out of range) drops only this
        // row, not the whole table.
        try {
            const auto address = addressFrom(fields[1].substr(0, colon), ipv6);
            if (!address) {
                continue;
            }
            // The port is hex and is cast to 16 bits; the uid (field 7) and the inode (field 9)
            // are decimal.
            sockets.push_back(ListeningSocket{
                *address,
                static_cast<std::uint16_t>(std::stoul(fields[1].substr(colon + 1), nullptr, 16)),
                static_cast<uid_t>(std::stoul(fields[7])), std::stoull(fields[9])});
        } catch (const std::exception&) {
            continue;
        }
    }
    return sockets;
}

// IPv4 rows come first, then IPv6 rows.
std::vector<ListeningSocket> listeningSockets() {
    auto sockets = parseListeningSockets(readAll("/proc/net/tcp"), false);
    auto ipv6 = parseListeningSockets(readAll("/proc/net/tcp6"), true);
    sockets.insert(sockets.end(), ipv6.begin(), ipv6.end());
    return sockets;
}

std::optional<ListeningSocket> loopbackListener(const std::vector<ListeningSocket>& sockets,
                                                std::uint16_t port) {
    // The exact address first: it is the one a connection to 127.0.0.1 reaches.
    for (const char* address : {"127.0.0.1", "::ffff:127.0.0.1", "0.0.0.0", "::"}) {
        for (const ListeningSocket& socket : sockets) {
            if (socket.port == port && socket.address == address) {
                return socket;
            }
        }
    }
    return std::nullopt;
}

bool processHoldsSocket(pid_t pid, std::uint64_t inode) {
    // On Linux a descriptor that is a socket links to "socket:[INODE]".
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    // When the fd folder cannot be read (no such process, or another user's), error is set, the
    // loop never runs, and the result is false.
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error),
         end;
         !error && entry != end; entry.increment(error)) {
        // A link that cannot be read gives an empty path, which never matches, so the scan goes
        // on.
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry->path(), unreadable).string() == wanted) {
            return true;
        }
    }
    return false;
}

} // namespace varnello
