// Who listens where, as /proc/net/tcp tells every user: the table's form, and a real
// listener of this test.

#include "app/ListeningSockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnello {
namespace {

const std::string tcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n"
    "   0: 0100007F:D664 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        "
    "0 4711 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
    "0 815 1 0000000000000000 100 0 0 10 0\n"
    // Connected, not listening.
    "   2: 0100007F:D664 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001        "
    "0 999 1 0000000000000000 20 4 30 10 -1\n";

// An all-zero address reads as "::", and port F1BD is 61885.
const std::string tcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:F1BD 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 2024 1 0000000000000000 100 0 0 10 0\n";

// The second argument tells parseListeningSockets to read the text as the IPv6 table; the header
// line yields no socket.
TEST(ListeningSockets, TheKernelsTablesAreRead) {
    EXPECT_EQ(
        parseListeningSockets(tcp, false),
        (std::vector<ListeningSocket>{{"127.0.0.1", 54884, 1001, 4711}, {"0.0.0.0", 22, 0, 815}}));
    EXPECT_EQ(parseListeningSockets(tcp6, true),
              (std::vector<ListeningSocket>{{"::", 61885, 1000, 2024}}));
}

TEST(ListeningSockets, TheLoopbackListenerIsTheExactOneBeforeAWildcard) {
    const std::vector<ListeningSocket> sockets = {
        {"0.0.0.0", 54884, 7, 1}, {"127.0.0.1", 54884, 8, 2}, {"192.168.1.2", 9000, 9, 3}};
    EXPECT_EQ(loopbackListener(sockets, 54884)->uid, 8u);
    EXPECT_EQ(loopbackListener({sockets[0]}, 54884)->uid, 7u);
    EXPECT_FALSE(loopbackListener(sockets, 9000)) << "not reachable on 127.0.0.1";
    EXPECT_FALSE(loopbackListener(sockets, 1));
}

TEST(ListeningSockets, ThisTestsListenerIsFoundWithItsUserAndProcess) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel pick a free one, and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto found = loopbackListener(listeningSockets(), ntohs(address.sin_port));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->address, "127.0.0.1");
    EXPECT_EQ(found->uid, ::getuid());
    EXPECT_TRUE(processHoldsSocket(::getpid(), found->inode));
    // An inode a billion higher stands for a socket that this process does not hold.
    EXPECT_FALSE(processHoldsSocket(::getpid(), found->inode + 1'000'000'000));
    ::close(listener);
}

} // namespace
} // namespace varnello
