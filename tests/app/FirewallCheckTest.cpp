// Whether ufw or firewalld lets iPads in: ufw's own files in a temporary root, what
// firewall-cmd prints, and the judgement for each state. A real firewall is never
// touched.

#include "app/FirewallCheck.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

namespace varnello {
namespace {

using Presence = FirewallState::Presence;
using Range = FirewallOpenings::Range;

// As `ufw allow "Varnello Bridge"`, `ufw allow 22/tcp`, a range, and a deny.
const std::string userRules = R"(*filter
:ufw-user-input - [0:0]
### RULES ###

### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in
-A ufw-user-input -p tcp --dport 22 -j ACCEPT

### tuple ### allow any any 0.0.0.0/0 any 0.0.0.0/0 Varnello%20Bridge - in
-A ufw-user-input -p tcp -m multiport --dports 61885 -j ACCEPT -m comment --comment 'dapp_Varnello%20Bridge'
-A ufw-user-input -p udp -m multiport --dports 5353 -j ACCEPT -m comment --comment 'dapp_Varnello%20Bridge'

### tuple ### limit tcp 60000:60010 0.0.0.0/0 any 0.0.0.0/0 in
-A ufw-user-input -p tcp --dport 60000:60010 -j ufw-user-limit-accept

### tuple ### deny tcp 9000 0.0.0.0/0 any 0.0.0.0/0 in
-A ufw-user-input -p tcp --dport 9000 -j DROP
-A ufw-user-output -p tcp --dport 8080 -j ACCEPT
COMMIT
)";

// Only accepting rules on ufw-user-input count. The limit rule's range 60000:60010 counts, while
// the DROP on 9000 and the output-chain 8080 do not.
TEST(FirewallCheck, UfwRulesGiveTheAcceptedPortsOfTheInputChains) {
    const FirewallOpenings openings = parseUfwRules(userRules);
    EXPECT_EQ(openings.tcp, (std::vector<Range>{{22, 22}, {61885, 61885}, {60000, 60010}}));
    EXPECT_EQ(openings.udp, (std::vector<Range>{{5353, 5353}}));
    // The second argument picks TCP (true) or UDP. 60005 lies inside the range for TCP only.
    EXPECT_TRUE(openings.letsIn(60005, true));
    EXPECT_FALSE(openings.letsIn(60005, false));
    EXPECT_FALSE(openings.letsIn(9000, true));
    EXPECT_FALSE(openings.letsIn(8080, true));
}

TEST(FirewallCheck, UfwIsReadFromItsFilesUnderARoot) {
    testing::TemporaryFolder root;
    // A root without ufw.conf gives absent. ENABLED=no gives inactive, and comment lines are
    // skipped.
    EXPECT_EQ(readUfw(root.path()).presence, Presence::absent);
    testing::writeFile(root.path() / "etc/ufw/ufw.conf", "# comment\nENABLED=no\n");
    EXPECT_EQ(readUfw(root.path()).presence, Presence::inactive);

    testing::writeFile(root.path() / "etc/ufw/ufw.conf", "ENABLED=yes\nLOGLEVEL=low\n");
    testing::writeFile(root.path() / "etc/default/ufw", "DEFAULT_INPUT_POLICY=\"DROP\"\n");
    // Its rules are root's: without them, what it lets in is not known.
    EXPECT_EQ(readUfw(root.path()).presence, Presence::active);
    EXPECT_FALSE(readUfw(root.path()).openings);

    testing::writeFile(root.path() / "etc/ufw/user.rules", userRules);
    // Accepting rules in the IPv6 file's input chain count too, as 7000 shows.
    testing::writeFile(root.path() / "etc/ufw/user6.rules",
                       "-A ufw6-user-input -p tcp --dport 7000 -j ACCEPT\n");
    const auto active = readUfw(root.path());
    ASSERT_TRUE(active.openings);
    EXPECT_TRUE(active.openings->letsIn(61885, true));
    EXPECT_TRUE(active.openings->letsIn(7000, true));
    EXPECT_FALSE(active.openings->everything);

    // An ACCEPT input policy marks every port as open.
    testing::writeFile(root.path() / "etc/default/ufw", "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n");
    EXPECT_TRUE(readUfw(root.path()).openings->everything);
}

TEST(FirewallCheck, FirewallCmdOutputGivesPortsAndServicePorts) {
    // "a-b" is read as a range. "bad/tcp" and the sctp entry are dropped.
    const auto ports = parseFirewalldPorts("61885/tcp 5353/udp 60000-60010/tcp bad/tcp 1/sctp\n");
    EXPECT_EQ(ports.tcp, (std::vector<Range>{{61885, 61885}, {60000, 60010}}));
    EXPECT_EQ(ports.udp, (std::vector<Range>{{5353, 5353}}));
    // Only the "ports:" line is read; the source-ports line is ignored.
    const auto service = parseFirewalldServicePorts("varnello-bridge\n"
                                                    "  ports: 61885/tcp 5353/udp\n"
                                                    "  protocols: \n"
                                                    "  source-ports: 1/tcp\n");
    EXPECT_EQ(service.tcp, (std::vector<Range>{{61885, 61885}}));
    EXPECT_EQ(service.udp, (std::vector<Range>{{5353, 5353}}));
}

TEST(FirewallCheck, EachStateIsJudged) {
    FirewallOpenings profile;
    profile.tcp = {{61885, 61885}};
    profile.udp = {{5353, 5353}};
    FirewallOpenings portOnly;
    portOnly.tcp = {{61885, 61885}};
    FirewallOpenings everything;
    everything.everything = true;
    const FirewallState absent{};
    const FirewallState inactive{Presence::inactive, std::nullopt};
    const FirewallState withProfile{Presence::active, profile};
    const FirewallState closed{Presence::active, FirewallOpenings{}};
    const FirewallState withPortOnly{Presence::active, portOnly};
    const FirewallState openToAll{Presence::active, everything};
    const FirewallState unreadable{Presence::active, std::nullopt};
    // The second field tells a fixed port (true) from one that changes at every start (false), as
    // the "chosen port" case shows.
    const IPadPortUse fixed{61885, true};
    const IPadPortUse chosen{40123, false};
    const struct {
        const char* name;
        FirewallState ufw;
        FirewallState firewalld;
        IPadPortUse port;
        DoctorVerdict verdict;
        std::string summary;
        std::string advice;
    } cases[] = {
        {"none", absent, absent, fixed, DoctorVerdict::pass,
         "Neither ufw nor firewalld is installed here.", ""},
        {"inactive", inactive, absent, chosen, DoctorVerdict::pass,
         "ufw and firewalld are not active here.", ""},
        {"profile", withProfile, absent, fixed, DoctorVerdict::pass,
         "ufw is active and lets TCP 61885 and mDNS (UDP 5353) in.", ""},
        {"closed", closed, absent, fixed, DoctorVerdict::fail,
         "ufw is active and does not let TCP 61885 in: iPads cannot connect.",
         "Open it: sudo ufw allow \"Varnello Bridge\" (TCP 61885 and mDNS)."},
        {"no mDNS", absent, withPortOnly, fixed, DoctorVerdict::warn,
         "firewalld lets TCP 61885 in, but not mDNS (UDP 5353): iPads do not find the bridge by "
         "name.",
         "Open it: sudo firewall-cmd --permanent --add-service=varnello-bridge, then sudo "
         "firewall-cmd --reload."},
        {"chosen port", withProfile, absent, chosen, DoctorVerdict::fail,
         "ufw is active, and the iPad port changes at every start: no rule lets it in.",
         "Fix the port: \"iPadPort\": 61885 in preferences.json (or --port 61885). Open it: sudo "
         "ufw allow \"Varnello Bridge\" (TCP 61885 and mDNS)."},
        {"chosen but open to all", openToAll, absent, chosen, DoctorVerdict::pass,
         "ufw is active and lets TCP 40123 and mDNS (UDP 5353) in.", ""},
        {"rules unreadable", unreadable, absent, fixed, DoctorVerdict::warn,
         "ufw is active; whether it lets TCP 61885 in can be read by root only.",
         "Look with: sudo ufw status verbose. Open it: sudo ufw allow \"Varnello Bridge\" (TCP "
         "61885 and mDNS)."},
        {"another fixed port", closed, absent, IPadPortUse{7000, true}, DoctorVerdict::fail,
         "ufw is active and does not let TCP 7000 in: iPads cannot connect.",
         "Open it: sudo ufw allow 7000/tcp (or fix the bridge on 61885 and allow \"Varnello "
         "Bridge\")."},
    };
    // Verdict, summary and advice must all match exactly.
    for (const auto& c : cases) {
        EXPECT_EQ(judgeFirewalls(c.ufw, c.firewalld, c.port),
                  (DoctorFinding{c.verdict, c.summary, c.advice}))
            << c.name;
    }
    // Both active: the worse leads, both are told.
    const auto both = judgeFirewalls(withProfile, closed, fixed);
    EXPECT_EQ(both.verdict, DoctorVerdict::fail);
    EXPECT_EQ(both.summary.rfind("firewalld is active and does not let", 0), 0u) << both.summary;
    EXPECT_NE(both.summary.find("ufw is active and lets"), std::string::npos) << both.summary;
}

} // namespace
} // namespace varnello
