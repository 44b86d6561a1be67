/*
 * Works out whether an active ufw or firewalld lets the bridge's TCP port and mDNS (UDP 5353) in,
 * and phrases a single doctor finding about it. ufw is read from its configuration and rule files
 * under a given root. firewalld is asked through firewall-cmd, with a 5 s limit per call. Both
 * yield a FirewallState whose openings stay unset when the rules could not be read. judgeFirewalls
 * judges each active firewall with judgeOne and merges the findings, worst first.
 */
#include "app/FirewallCheck.h"

#include "app/BoundedProgram.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace varnello {

namespace {

// 5353 is the mDNS port the findings name. profilePort is the port that the named ufw profile and
// firewalld service in the advice are offered for. Each firewall-cmd call may take 5 s.
constexpr std::uint16_t mdnsPort = 5353;
constexpr std::uint16_t profilePort = 61885;
constexpr std::chrono::seconds commandLimit{5};

// readable only says whether the file opened. A file that did not open yields an empty string.
std::string readAll(const std::filesystem::path& path, bool& readable) {
    std::ifstream file(path);
    readable = file.good();
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> wordsOf(std::string_view text) {
    std::istringstream stream{std::string(text)};
    return {std::istream_iterator<std::string>(stream), std::istream_iterator<std::string>()};
}

// Accepts only digits, at most five of them, then requires 1..65535. "0", "65536", "+80" and ""
// all give nullopt. The length limit keeps stoi well within int.
std::optional<std::uint16_t> portNumber(std::string_view text) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int value = std::stoi(std::string(text));
    return value >= 1 && value <= 65535 ? std::optional(static_cast<std::uint16_t>(value))
                                        : std::nullopt;
}

// "61885", "60000:61000" (iptables) or "60000-61000" (firewalld).
std::optional<FirewallOpenings::Range> rangeOf(std::string_view text) {
    // Without a separator, first and last are the same port. "61885" gives 61885..61885,
    // "60000:61000" and "60000-61000" give 60000..61000, and "61000:60000" is rejected.
    const auto separator = text.find_first_of(":-");
    const auto first = portNumber(text.substr(0, separator));
    const auto last =
        separator == std::string_view::npos ? first : portNumber(text.substr(separator + 1));
    if (!first || !last || *last < *first) {
        return std::nullopt;
    }
    return FirewallOpenings::Range{*first, *last};
}

void addRanges(FirewallOpenings& openings, const std::string& protocol, std::string_view list) {
    std::size_t start = 0;
    // The <= test makes sure the item after the last comma, or the whole list when it has no
    // comma, is still read. For example, "22,80:90" yields 22..22, then 80..90. A protocol other
    // than tcp or udp adds nothing.
    while (start <= list.size()) {
        const auto end = std::min(list.find(',', start), list.size());
        if (const auto range = rangeOf(list.substr(start, end - start))) {
            if (protocol == "tcp") {
                openings.tcp.push_back(*range);
            } else if (protocol == "udp") {
                openings.udp.push_back(*range);
            }
        }
        start = end + 1;
    }
}

// "KEY=value" or KEY="value" in a shell-style file.
std::string settingOf(const std::string& text, std::string_view key) {
    std::istringstream lines(text);
    std::string line;
    std::string value;
    while (std::getline(lines, line)) {
        // A line counts only when it starts with KEY=, so a commented-out line does not. A later
        // line overrides an earlier one, and every double quote is removed, so ENABLED="yes" reads
        // as yes.
        if (line.rfind(std::string(key) + "=", 0) == 0) {
            value = line.substr(key.size() + 1);
            value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        }
    }
    return value;
}

std::string withPort(const IPadPortUse& port) {
    return port.port ? "TCP " + std::to_string(*port.port) : "the iPad port";
}

std::string allowAdvice(const std::string& firewall, const IPadPortUse& port) {
    // An unknown port counts as the profile port, so the advice names the profile rule. Any other
    // port gets a rule for that port alone.
    const bool profile = port.port.value_or(profilePort) == profilePort;
    if (firewall == "ufw") {
        return profile ? "Open it: sudo ufw allow \"Varnello Bridge\" (TCP 61885 and mDNS)."
                       : "Open it: sudo ufw allow " + std::to_string(*port.port) +
                             "/tcp (or fix the bridge on 61885 and allow \"Varnello Bridge\").";
    }
    // Any firewall name other than "ufw" gets firewalld advice.
    return profile
               ? "Open it: sudo firewall-cmd --permanent --add-service=varnello-bridge, "
                 "then sudo firewall-cmd --reload."
               : "Open it: sudo firewall-cmd --permanent --add-port=" + std::to_string(*port.port) +
                     "/tcp, then sudo firewall-cmd --reload.";
}

// Checks are made in this order. Unreadable rules warn. A port that is unknown, or not fixed while
// the policy is not accept-everything, fails unless it happens to be let in now, which only warns.
// A fixed port that is not let in fails. mDNS not let in warns. Anything else passes.
DoctorFinding judgeOne(const std::string& firewall, const FirewallState& state,
                       const IPadPortUse& port) {
    if (!state.openings) {
        return DoctorFinding::warning(
            firewall + " is active; whether it lets " + withPort(port) +
                " in can be read by root only.",
            firewall == "ufw"
                ? "Look with: sudo ufw status verbose. " + allowAdvice(firewall, port)
                : "Look with: sudo firewall-cmd --list-all. " + allowAdvice(firewall, port));
    }
    const FirewallOpenings& openings = *state.openings;
    // For example, an unfixed port 50000 under rules allowing only 61885 fails. The same port with
    // DEFAULT_INPUT_POLICY=ACCEPT skips this branch and is judged like a fixed port.
    if (!port.port || (!port.fixed && !openings.everything)) {
        if (port.port && openings.letsIn(*port.port, true)) {
            return DoctorFinding::warning(
                firewall + " is active and lets " + withPort(port) +
                    " in, but the system chooses the port again at the next start.",
                "Fix the port: \"iPadPort\": 61885 in preferences.json. " +
                    allowAdvice(firewall, IPadPortUse{profilePort, true}));
        }
        return DoctorFinding::failure(
            firewall + " is active, and the iPad port changes at every start: no rule lets "
                       "it in.",
            "Fix the port: \"iPadPort\": 61885 in preferences.json (or --port 61885). " +
                allowAdvice(firewall, IPadPortUse{profilePort, true}));
    }
    if (!openings.letsIn(*port.port, true)) {
        return DoctorFinding::failure(firewall + " is active and does not let " + withPort(port) +
                                          " in: iPads cannot connect.",
                                      allowAdvice(firewall, port));
    }
    if (!openings.letsIn(mdnsPort, false)) {
        return DoctorFinding::warning(firewall + " lets " + withPort(port) +
                                          " in, but not mDNS (UDP 5353): iPads do not find the "
                                          "bridge by name.",
                                      allowAdvice(firewall, port));
    }
    return DoctorFinding::passed(firewall + " is active and lets " + withPort(port) +
                                 " and mDNS (UDP 5353) in.");
}

} // namespace

// Ranges are inclusive at both ends. TCP and UDP lists are kept apart, but "everything" lets any
// port in over both.
bool FirewallOpenings::letsIn(std::uint16_t port, bool overTCP) const {
    if (everything) {
        return true;
    }
    const auto& ranges = overTCP ? tcp : udp;
    return std::any_of(ranges.begin(), ranges.end(), [port](const Range& range) {
        return range.first <= port && port <= range.last;
    });
}

// Reads iptables-save style lines. It keeps only -A rules on ufw-user-input or ufw6-user-input
// that jump to ACCEPT or ufw-user-limit-accept and name a destination port. For example, "-A
// ufw-user-input -p tcp --dport 61885 -j ACCEPT" adds TCP 61885..61885.
FirewallOpenings parseUfwRules(std::string_view rules) {
    FirewallOpenings openings;
    std::istringstream lines{std::string(rules)};
    std::string line;
    while (std::getline(lines, line)) {
        const auto words = wordsOf(line);
        if (words.size() < 2 || words[0] != "-A" ||
            (words[1] != "ufw-user-input" && words[1] != "ufw6-user-input")) {
            continue;
        }
        std::string protocol;
        std::string ports;
        std::string target;
        // The test i + 1 < size keeps each flag's value in range; a flag in last place is ignored.
        for (std::size_t i = 2; i + 1 < words.size(); ++i) {
            if (words[i] == "-p") {
                protocol = words[i + 1];
            } else if (words[i] == "--dport" || words[i] == "--dports") {
                ports = words[i + 1];
            } else if (words[i] == "-j") {
                target = words[i + 1];
            }
        }
        if ((target == "ACCEPT" || target == "ufw-user-limit-accept") && !ports.empty()) {
            addRanges(openings, protocol, ports);
        }
    }
    return openings;
}

// An unreadable ufw.conf returns the state as default-constructed, and only ENABLED=yes counts as
// active. Openings are set only when a rule file was read or the default input policy is ACCEPT.
// Otherwise the rules stay unknown rather than looking empty.
FirewallState readUfw(const std::filesystem::path& root) {
    FirewallState state;
    bool readable = false;
    const std::string configuration = readAll(root / "etc/ufw/ufw.conf", readable);
    if (!readable) {
        return state;
    }
    state.presence = settingOf(configuration, "ENABLED") == "yes"
                         ? FirewallState::Presence::active
                         : FirewallState::Presence::inactive;
    if (state.presence != FirewallState::Presence::active) {
        return state;
    }
    FirewallOpenings openings;
    const std::string defaults = readAll(root / "etc/default/ufw", readable);
    openings.everything = readable && settingOf(defaults, "DEFAULT_INPUT_POLICY") == "ACCEPT";
    bool anyRules = false;
    // The IPv4 and IPv6 rule files are merged into one list, so a rule in either one lets the port
    // in.
    for (const char* file : {"etc/ufw/user.rules", "etc/ufw/user6.rules"}) {
        const std::string rules = readAll(root / file, readable);
        if (readable) {
            anyRules = true;
            const FirewallOpenings found = parseUfwRules(rules);
            openings.tcp.insert(openings.tcp.end(), found.tcp.begin(), found.tcp.end());
            openings.udp.insert(openings.udp.end(), found.udp.begin(), found.udp.end());
        }
    }
    if (anyRules || openings.everything) {
        state.openings = std::move(openings);
    }
    return state;
}

// Each word is port/protocol, as in "61885/tcp 5353/udp 60000-61000/tcp". Words without a slash
// are skipped.
FirewallOpenings parseFirewalldPorts(std::string_view ports) {
    FirewallOpenings openings;
    for (const std::string& word : wordsOf(ports)) {
        const auto slash = word.find('/');
        if (slash != std::string::npos) {
            addRanges(openings, word.substr(slash + 1), std::string_view(word).substr(0, slash));
        }
    }
    return openings;
}

// Only the first line whose first word is "ports:" is used; without such a line there are no
// openings.
FirewallOpenings parseFirewalldServicePorts(std::string_view serviceInfo) {
    std::istringstream lines{std::string(serviceInfo)};
    std::string line;
    while (std::getline(lines, line)) {
        const auto words = wordsOf(line);
        if (!words.empty() && words[0] == "ports:") {
            return parseFirewalldPorts(line.substr(line.find("ports:") + 6));
        }
    }
    return {};
}

// Presence comes from firewall-cmd --state. A program that cannot start leaves the state
// default-constructed. A timeout counts as active with openings unknown. Output that does not
// start with "running" counts as inactive.
FirewallState readFirewalld() {
    FirewallState state;
    const auto running = runBoundedProgram({"firewall-cmd", "--state"}, commandLimit);
    if (!running.started) {
        return state;
    }
    if (running.timedOut) {
        // It may well be running; what it lets in is not known.
        state.presence = FirewallState::Presence::active;
        return state;
    }
    if (running.output.rfind("running", 0) != 0) {
        state.presence = FirewallState::Presence::inactive;
        return state;
    }
    state.presence = FirewallState::Presence::active;
    const auto ports = runBoundedProgram({"firewall-cmd", "--list-ports"}, commandLimit);
    const auto services = runBoundedProgram({"firewall-cmd", "--list-services"}, commandLimit);
    // If either listing fails, the openings stay unknown, which judgeOne reports as a warning.
    if (ports.status != 0 || services.status != 0) {
        return state;
    }
    FirewallOpenings openings = parseFirewalldPorts(ports.output);
    // Each listed service costs one more firewall-cmd call with its own 5 s limit, so the total
    // time grows with the number of services.
    for (const std::string& service : wordsOf(services.output)) {
        const auto info =
            runBoundedProgram({"firewall-cmd", "--info-service=" + service}, commandLimit);
        if (info.status == 0) {
            const FirewallOpenings found = parseFirewalldServicePorts(info.output);
            openings.tcp.insert(openings.tcp.end(), found.tcp.begin(), found.tcp.end());
            openings.udp.insert(openings.udp.end(), found.udp.begin(), found.udp.end());
        }
    }
    state.openings = std::move(openings);
    return state;
}

DoctorFinding judgeFirewalls(const FirewallState& ufw, const FirewallState& firewalld,
                             const IPadPortUse& port) {
    std::vector<DoctorFinding> findings;
    if (ufw.presence == FirewallState::Presence::active) {
        findings.push_back(judgeOne("ufw", ufw, port));
    }
    if (firewalld.presence == FirewallState::Presence::active) {
        findings.push_back(judgeOne("firewalld", firewalld, port));
    }
    if (findings.empty()) {
        // Only when neither firewall is active: absent on both sides means neither is installed,
        // and any other presence means installed but not active.
        const bool installed = ufw.presence != FirewallState::Presence::absent ||
                               firewalld.presence != FirewallState::Presence::absent;
        return DoctorFinding::passed(installed ? "ufw and firewalld are not active here."
                                               : "Neither ufw nor firewalld is installed here.");
    }
    // The worse finding leads; both are told.
    std::stable_sort(findings.begin(), findings.end(), [](const auto& a, const auto& b) {
        // Sorts in descending enum order, which puts fail before warn before pass as the enum is
        // declared. stable_sort keeps ufw ahead of firewalld when both have the same verdict.
        return static_cast<int>(a.verdict) > static_cast<int>(b.verdict);
    });
    // The leading finding's verdict becomes the whole verdict. The other summaries and any
    // non-empty advice are appended, each after a space.
    DoctorFinding combined = findings.front();
    for (std::size_t i = 1; i < findings.size(); ++i) {
        combined.summary += " " + findings[i].summary;
        if (!findings[i].advice.empty()) {
            combined.advice += (combined.advice.empty() ? "" : " ") + findings[i].advice;
        }
    }
    return combined;
}

} // namespace varnello
