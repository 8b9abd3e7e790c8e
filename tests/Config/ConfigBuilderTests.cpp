// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "CorvaneCore/Config/ConfigBuilder.hpp"
#include "CorvaneCore/Config/DeploymentValues.hpp"
#include "CorvaneCore/Config/ShareUrlParser.hpp"
#include "CorvaneCore/Support/Base64.hpp"
#include "tools/fleet/ChildProcess.hpp"
#include "tools/fleet/Engine.hpp"
#include "TestSupport/ConfigSchema.hpp"
#include "tools/fleet/TempDir.hpp"
#include "tools/fleet/Certificates.hpp"

using namespace corvane;
using corvane::testing::isAcceptedAsBuilt;
using corvane::testing::isValidEngineConfig;
namespace CB = corvane::ConfigBuilder;

namespace {

const char* kReality = "vless://6f1c2a4e-8b3d-4c5e-9a7f-0b1c2d3e4f50@203.0.113.10:443?security=reality&sni=www.example.com"
                       "&pbk=BoyfA7zDUQj6BrJQNq1BtbYTXhgsZyc-Q65n2ktuRSE&sid=9d1386ce&flow=xtls-rprx-vision#Tokyo";
const char* kHysteria2 = "hysteria2://secret@hy.example.net:8443?sni=hy.example.net&obfs=salamander&obfs-password=o&alpn=h3,h2";
const char* kHysteria2V6 = "hy2://secret@[2001:db8::5]:443?obfs=salamander&insecure=1";

ShareUrl share(const std::string& text) {
    return ShareUrlParser::parse(text);
}

SiteAccess office() {
    SiteAccess site;
    site.siteId = 7;
    site.name = "Office";
    site.endpointHost = "198.51.100.77";
    site.endpointPort = 51820;
    site.localEndpoints = {"192.168.50.1", " 10.9.0.1 ", "172.16.0.9"};
    site.gatewayOverlayIp = "100.64.0.1";
    site.serverPublicKey = "o1FbZpyZdLO8U9A9gv8nKSxZwjEL/2rT49dGzkZHmRo=";
    site.cidrs = {"10.9.0.0/16", "192.168.50.0/24"};
    site.dnsServers = {"10.9.0.53", "10.9.0.53", "10.9.0.54"};
    site.dnsDomains = {"corp.example.com", "lab.example.com"};
    site.mtu = 1380;
    site.address = "10.99.0.2/32";
    site.privateKey = "wITbRGVyavnVDk/7z0wGOrbjmwwqCD19eOpDF0mKlnQ=";
    return site;
}

SiteAccess labWithoutDNSDomains() {
    SiteAccess site = office();
    site.siteId = 8;
    site.name = "Lab";
    site.localEndpoints = {};
    site.gatewayOverlayIp = std::nullopt;
    site.cidrs = {"10.77.0.0/16"};
    site.dnsServers = {"10.77.0.53"};
    site.dnsDomains = {};
    return site;
}

std::vector<std::string> tagsOf(const JSONValue& items) {
    std::vector<std::string> out;
    for (const auto& item : *items.array()) out.push_back(*item.find("tag")->string());
    return out;
}

const JSONValue& at(const JSONValue& value, std::initializer_list<std::string_view> path) {
    const JSONValue* v = &value;
    for (auto key : path) {
        v = v->find(key);
        if (!v) throw std::runtime_error("missing " + std::string(key));
    }
    return *v;
}

// A Hysteria2 share that pins a real certificate (and asks for insecure, which the pin overrides).
struct Pinned {
    std::string url, pem;
};

Pinned pinnedHysteria2(const corvane::fleet::TempDir& dir) {
    std::string pem = corvane::fleet::Certificates::make(dir.path(), {"hy.example.net"}).certPem;
    std::string body;
    for (std::size_t i = pem.find('\n') + 1; i < pem.find("-----END"); ++i) {
        if (pem[i] == '+') body += "-";
        else if (pem[i] == '/') body += "_";
        else if (pem[i] != '\n' && pem[i] != '=') body += pem[i];
    }
    return {std::string(kHysteria2) + "&insecure=1&cert=" + body, pem};
}

JSONValue cnSuffixes() {
    JSONValue::Array out;
    for (auto s : DeploymentValues::cnAppDomainSuffixes) out.emplace_back(s);
    return out;
}

}  // namespace

TEST(ConfigBuilder, OneShareWithoutSitesOrSmartRoutingBuildsTheWholeDocument) {
    JSONValue config = CB::build({.shares = {share(kReality)}, .smartRouting = false, .includeRuleSets = true});
    JSONValue expected = JSONValue::parse(R"({
      "log": {"level": "info", "timestamp": true},
      "dns": {"servers": [{"type": "https", "tag": "proxy-dns", "server": "1.1.1.1", "detour": "proxy"}],
              "strategy": "ipv4_only", "disable_cache": false},
      "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Corvane",
                    "address": ["172.18.0.1/30", "fdfe:dcba:9876::1/126"], "mtu": 9000, "stack": "mixed", "sniff": true}],
      "outbounds": [
        {"type": "vless", "tag": "proxy-0", "server": "203.0.113.10", "server_port": 443,
         "uuid": "6f1c2a4e-8b3d-4c5e-9a7f-0b1c2d3e4f50", "flow": "xtls-rprx-vision", "packet_encoding": "xudp",
         "tls": {"enabled": true, "server_name": "www.example.com", "utls": {"enabled": true, "fingerprint": "chrome"},
                 "reality": {"enabled": true, "public_key": "BoyfA7zDUQj6BrJQNq1BtbYTXhgsZyc-Q65n2ktuRSE", "short_id": "9d1386ce"}}},
        {"type": "urltest", "tag": "proxy-auto", "outbounds": ["proxy-0"], "url": "https://www.gstatic.com/generate_204",
         "interval": "3m", "tolerance": 50, "idle_timeout": "30m"},
        {"type": "selector", "tag": "proxy", "outbounds": ["proxy-auto", "proxy-0"], "default": "proxy-auto",
         "interrupt_exist_connections": false},
        {"type": "direct", "tag": "direct"}],
      "route": {"rules": [
          {"action": "hijack-dns", "protocol": "dns"},
          {"ip_is_private": true, "outbound": "direct"},
          {"ip_cidr": ["203.0.113.10/32"], "outbound": "direct"},
          {"ip_cidr": ["::/0"], "action": "reject"}],
        "auto_detect_interface": true, "final": "proxy"},
      "experimental": {"cache_file": {"enabled": true, "path": "cache.db"},
                       "clash_api": {"external_controller": "127.0.0.1:9090"}}
    })");
    EXPECT_EQ(config, expected) << config.serialize(2);
    // Numbers are JSON integers, and the document reads "type" and "tag" first.
    std::string text = config.serialize();
    for (const char* fragment : {R"("server_port":443,)", R"("mtu":9000,)", R"("tolerance":50,)",
                                 R"({"type":"vless","tag":"proxy-0",)"}) {
        EXPECT_NE(text.find(fragment), std::string::npos) << fragment;
    }
    EXPECT_TRUE(isValidEngineConfig(config));
    EXPECT_TRUE(isAcceptedAsBuilt(config));
}

TEST(ConfigBuilder, SharesKeepTheirOrderAndProtocolDetails) {
    corvane::fleet::TempDir dir;
    auto [pinned, pem] = pinnedHysteria2(dir);

    JSONValue config = CB::build({.shares = {share(pinned), share(kReality), share(kHysteria2V6)}, .smartRouting = false});
    const JSONValue& outbounds = at(config, {"outbounds"});
    EXPECT_EQ(tagsOf(outbounds), (std::vector<std::string>{"proxy-0", "proxy-1", "proxy-2", "proxy-auto", "proxy", "direct"}));
    EXPECT_EQ(at((*outbounds.array())[3], {"outbounds"}), (JSONValue::Array{"proxy-0", "proxy-1", "proxy-2"}));
    EXPECT_EQ(at((*outbounds.array())[4], {"outbounds"}), (JSONValue::Array{"proxy-auto", "proxy-0", "proxy-1", "proxy-2"}));

    // The pinned certificate wins over insecure=1 and travels as one PEM string.
    EXPECT_EQ((*outbounds.array())[0], JSONValue(JSONObject{
        {"type", "hysteria2"}, {"tag", "proxy-0"}, {"server", "hy.example.net"}, {"server_port", 8443}, {"password", "secret"},
        {"tls", JSONObject{{"enabled", true}, {"insecure", false}, {"alpn", JSONValue::Array{"h3", "h2"}},
                           {"server_name", "hy.example.net"}, {"certificate", pem}}},
        {"obfs", JSONObject{{"type", "salamander"}, {"password", "o"}}}}));
    // No sni: no server name; obfs without a password: no obfs at all.
    EXPECT_EQ((*outbounds.array())[2], JSONValue(JSONObject{
        {"type", "hysteria2"}, {"tag", "proxy-2"}, {"server", "2001:db8::5"}, {"server_port", 443}, {"password", "secret"},
        {"tls", JSONObject{{"enabled", true}, {"insecure", true}, {"alpn", JSONValue::Array{"h3"}}}}}));
    EXPECT_EQ(at((*outbounds.array())[1], {"type"}), JSONValue("vless"));
    EXPECT_TRUE(isValidEngineConfig(config));
    EXPECT_TRUE(isAcceptedAsBuilt(config));
}

TEST(ConfigBuilder, LanShareNeedsAPasswordAndComesAfterTheTunnel) {
    const std::string emDash = "\u2014";
    struct Case { std::optional<std::string> listen, password; std::optional<CB::BuildError> error; std::size_t inbounds; };
    const Case cases[] = {
        {"192.168.1.20", std::nullopt, CB::BuildError::lanShareWithoutPassword(), 0},
        {"192.168.1.20", "", CB::BuildError::lanShareWithoutPassword(), 0},
        {"192.168.1.20", "pw-_9", std::nullopt, 2},
        {std::nullopt, "ignored", std::nullopt, 1},
        {"", "pw", std::nullopt, 2},  // an empty listen string is passed on unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen.value_or("(none)") + " / " + c.password.value_or("(none)"));
        CB::Inputs inputs{.shares = {share(kReality)}, .shareOverLanListen = c.listen, .shareOverLanPassword = c.password};
        if (c.error) {
            try {
                CB::build(inputs);
                ADD_FAILURE() << "built without a password";
            } catch (const CB::BuildError& e) {
                EXPECT_EQ(e, *c.error);
                EXPECT_EQ(e.description(), "shareOverLanPassword is required when shareOverLanListen is set " + emDash + " no open relays");
            }
            continue;
        }
        JSONValue config = CB::build(inputs);
        const auto& inbounds = *at(config, {"inbounds"}).array();
        ASSERT_EQ(inbounds.size(), c.inbounds);
        EXPECT_EQ(at(inbounds[0], {"tag"}), JSONValue("tun-in"));
        if (c.inbounds == 2) {
            EXPECT_EQ(inbounds[1], CB::LanShare::inbound(*c.listen, *c.password));
            EXPECT_EQ(inbounds[1], JSONValue::parse(R"({"type": "mixed", "tag": "lan-share", "listen": ")" + *c.listen +
                                                    R"(", "listen_port": 1080, "users": [{"username": "corvane", "password": ")" +
                                                    *c.password + R"("}]})"));
        }
        EXPECT_TRUE(isValidEngineConfig(config));
        // The engine cannot listen on an empty address; the system service says so before it starts.
        EXPECT_EQ(isAcceptedAsBuilt(config), !(c.listen && c.listen->empty()));
    }

    try {
        CB::build({.shares = {}});
        ADD_FAILURE() << "built without shares";
    } catch (const CB::BuildError& e) {
        EXPECT_EQ(e, CB::BuildError::noShares());
        EXPECT_EQ(e.description(), "build() requires at least one share URL");
    }
}

TEST(ConfigBuilder, SmartRoutingAndRuleSetsShapeRoutesAndDNS) {
    const JSONValue suffixRoute = JSONObject{{"domain_suffix", cnSuffixes()}, {"outbound", "direct"}};
    const JSONValue ruleSetRoute = JSONObject{{"rule_set", JSONValue::Array{"geoip-cn", "geosite-cn"}}, {"outbound", "direct"}};
    const JSONValue suffixDNS = JSONObject{{"domain_suffix", cnSuffixes()}, {"server", "direct-dns"}};
    const JSONValue ruleSetDNS = JSONObject{{"rule_set", "geosite-cn"}, {"server", "direct-dns"}};
    struct Case { bool smart, ruleSets; std::vector<JSONValue> routeTail; std::optional<std::vector<JSONValue>> dnsRules; };
    const JSONValue ipv6Reject = JSONObject{{"ip_cidr", JSONValue::Array{"::/0"}}, {"action", "reject"}};
    const Case cases[] = {
        {false, false, {ipv6Reject}, std::nullopt},
        {false, true, {ipv6Reject}, std::nullopt},  // rule sets only ever come with smart routing
        {true, false, {ipv6Reject, suffixRoute}, std::vector<JSONValue>{suffixDNS}},
        {true, true, {ipv6Reject, suffixRoute, ruleSetRoute}, std::vector<JSONValue>{suffixDNS, ruleSetDNS}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("smart routing ") + (c.smart ? "on" : "off") + ", rule sets " + (c.ruleSets ? "on" : "off"));
        JSONValue config = CB::build({.shares = {share(kReality), share(kHysteria2)}, .smartRouting = c.smart,
                                      .includeRuleSets = c.ruleSets});
        const auto& rules = *at(config, {"route", "rules"}).array();
        ASSERT_GE(rules.size(), c.routeTail.size());
        EXPECT_TRUE(std::equal(c.routeTail.begin(), c.routeTail.end(), rules.end() - static_cast<std::ptrdiff_t>(c.routeTail.size())));

        const JSONValue* ruleSets = at(config, {"route"}).find("rule_set");
        if (c.smart && c.ruleSets) {
            ASSERT_NE(ruleSets, nullptr);
            EXPECT_EQ(*ruleSets, JSONValue::parse(R"([
              {"type": "remote", "tag": "geoip-cn", "format": "binary",
               "url": "https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set/geoip-cn.srs",
               "download_detour": "proxy", "update_interval": "7d"},
              {"type": "remote", "tag": "geosite-cn", "format": "binary",
               "url": "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-cn.srs",
               "download_detour": "proxy", "update_interval": "7d"}])"));
        } else {
            EXPECT_EQ(ruleSets, nullptr);
        }

        const JSONValue& dns = at(config, {"dns"});
        std::vector<std::string> servers = tagsOf(at(dns, {"servers"}));
        const std::vector<std::string> expectedServers =
            c.smart ? std::vector<std::string>{"proxy-dns", "direct-dns"} : std::vector<std::string>{"proxy-dns"};
        EXPECT_EQ(servers, expectedServers);
        if (c.smart) {
            EXPECT_EQ((*at(dns, {"servers"}).array())[1], JSONValue::parse(R"({"type": "https", "tag": "direct-dns",
              "server": "223.5.5.5", "tls": {"enabled": true, "server_name": "dns.alidns.com"}})"));
        }
        if (c.dnsRules) {
            EXPECT_EQ(at(dns, {"rules"}), JSONValue(JSONValue::Array(c.dnsRules->begin(), c.dnsRules->end())));
        } else {
            EXPECT_EQ(dns.find("rules"), nullptr);
        }
        EXPECT_TRUE(isValidEngineConfig(config));
        EXPECT_TRUE(isAcceptedAsBuilt(config));
    }
}

TEST(ConfigBuilder, ServerBypassSplitsAddressesFromNames) {
    auto hy2 = [](const std::string& host) { return share("hy2://pw@" + host + ":443"); };
    struct Case { std::vector<std::string> hosts; std::string rules; };
    const Case cases[] = {
        {{"203.0.113.9", "[2001:db8::1]", "b.example.net", "a.example.net", "203.0.113.9", "198.51.100.1"},
         R"([{"ip_cidr":["198.51.100.1/32","2001:db8::1/128","203.0.113.9/32"],"outbound":"direct"},)"
         R"({"domain":["a.example.net","b.example.net"],"outbound":"direct"}])"},
        // Four groups of digits pass even above 255; five do not.
        {{"999.1.2.3", "1.2.3.4.5"}, R"([{"ip_cidr":["999.1.2.3/32"],"outbound":"direct"},{"domain":["1.2.3.4.5"],"outbound":"direct"}])"},
        {{"only.example.net"}, R"([{"domain":["only.example.net"],"outbound":"direct"}])"},
    };
    for (const auto& c : cases) {
        std::vector<ShareUrl> shares;
        for (const auto& host : c.hosts) shares.push_back(hy2(host));
        EXPECT_EQ(JSONValue(CB::serverBypassRules(shares)).serialize(), c.rules);
    }
}

TEST(ConfigBuilder, SitesBecomeEndpointsSwitchesRoutesAndDNS) {
    SiteAccess noNetworks = office();
    noNetworks.siteId = 9;
    noNetworks.cidrs = {};
    noNetworks.dnsServers = {};
    noNetworks.gatewayOverlayIp = "gw.example.net";  // a name is not an overlay address
    noNetworks.localEndpoints = {};
    std::vector<SiteAccess> sites{office(), labWithoutDNSDomains(), noNetworks};

    for (bool smart : {false, true}) {
        SCOPED_TRACE(smart ? "smart routing" : "no smart routing");
        JSONValue config = CB::build({.shares = {share(kReality)}, .smartRouting = smart,
                                      .shareOverLanListen = "192.168.1.20", .shareOverLanPassword = "pw", .sites = sites});
        EXPECT_EQ(tagsOf(at(config, {"outbounds"})),
                  (std::vector<std::string>{"proxy-0", "proxy-auto", "proxy", "direct", "site-0-switch", "site-1-switch", "site-2-switch"}));
        EXPECT_EQ((*at(config, {"outbounds"}).array())[5], JSONValue::parse(R"({"type": "selector", "tag": "site-1-switch",
          "outbounds": ["site-1", "direct"], "default": "direct", "interrupt_exist_connections": true})"));
        EXPECT_EQ(tagsOf(at(config, {"endpoints"})), (std::vector<std::string>{"site-0", "site-1", "site-2"}));
        EXPECT_EQ((*at(config, {"endpoints"}).array())[0], JSONValue::parse(R"({"type": "wireguard", "tag": "site-0",
          "address": ["10.99.0.2/32"], "private_key": "wITbRGVyavnVDk/7z0wGOrbjmwwqCD19eOpDF0mKlnQ=", "mtu": 1380,
          "peers": [{"address": "198.51.100.77", "port": 51820, "public_key": "o1FbZpyZdLO8U9A9gv8nKSxZwjEL/2rT49dGzkZHmRo=",
                     "allowed_ips": ["10.9.0.0/16", "192.168.50.0/24", "10.9.0.53/32", "10.9.0.54/32", "100.64.0.1/32"],
                     "persistent_keepalive_interval": 25}]})"));

        // The LAN share may not reach private networks; site rules come before the general private rule.
        // A site without networks gets no route rule: one without conditions would match all traffic.
        std::string rules = at(config, {"route", "rules"}).serialize();
        std::string expectedHead =
            R"([{"action":"hijack-dns","protocol":"dns"},)"
            R"({"inbound":["lan-share"],"ip_is_private":true,"action":"reject"},)"
            R"({"ip_cidr":["10.9.0.1/32","192.168.50.1/32"],"outbound":"direct"},)"
            R"({"ip_cidr":["10.9.0.0/16","192.168.50.0/24","10.9.0.53/32","10.9.0.54/32","100.64.0.1/32"],"outbound":"site-0-switch"},)"
            R"({"ip_cidr":["10.77.0.0/16","10.77.0.53/32"],"outbound":"site-1-switch"},)"
            R"({"ip_is_private":true,"outbound":"direct"},)";
        EXPECT_EQ(rules.substr(0, expectedHead.size()), expectedHead);
        EXPECT_EQ(rules.find("site-2-switch"), std::string::npos);

        // Only a site with both DNS servers and domains gets a resolver, named by its own index.
        const JSONValue& dns = at(config, {"dns"});
        std::vector<std::string> servers = tagsOf(at(dns, {"servers"}));
        EXPECT_EQ(servers.back(), "site-0-dns");
        EXPECT_EQ(std::count_if(servers.begin(), servers.end(), [](const std::string& t) { return t.ends_with("-dns") && t.starts_with("site-"); }), 1);
        EXPECT_EQ((*at(dns, {"servers"}).array()).back(), JSONValue::parse(
            R"({"type": "udp", "tag": "site-0-dns", "server": "10.9.0.53", "detour": "site-0-switch"})"));
        const JSONValue siteRule = JSONValue::parse(R"({"domain_suffix": ["corp.example.com", "lab.example.com"], "server": "site-0-dns"})");
        ASSERT_NE(dns.find("rules"), nullptr);
        EXPECT_EQ((*at(dns, {"rules"}).array()).front(), siteRule);
        EXPECT_EQ(at(dns, {"rules"}).array()->size(), smart ? 3u : 1u);
        EXPECT_TRUE(isValidEngineConfig(config));
        EXPECT_TRUE(isAcceptedAsBuilt(config));
    }
}

TEST(ConfigBuilder, SiteDestinationsAndGatewayBypass) {
    SiteAccess site;
    site.cidrs = {"10.9.0.0/16"};
    site.dnsServers = {"10.9.0.53", "10.9.0.53"};
    struct Case { std::optional<std::string> overlay; std::vector<std::string> expected; };
    const Case cases[] = {
        {"100.64.0.1", {"10.9.0.0/16", "10.9.0.53/32", "100.64.0.1/32"}},
        {"100.64.0.1/32", {"10.9.0.0/16", "10.9.0.53/32"}},
        {"gw.example.net", {"10.9.0.0/16", "10.9.0.53/32"}},
        {"10.9.0.53", {"10.9.0.0/16", "10.9.0.53/32"}},
        {std::nullopt, {"10.9.0.0/16", "10.9.0.53/32"}},
    };
    for (const auto& c : cases) {
        site.gatewayOverlayIp = c.overlay;
        EXPECT_EQ(CB::siteDestinations(site), c.expected) << c.overlay.value_or("(none)");
    }

    // Local gateway addresses inside a site's own networks leave directly; others, malformed
    // entries and those with a prefix length do not; the set is sorted as text and shared.
    site.localEndpoints = {"10.9.0.1", " 10.9.200.7\t", "192.168.1.1", "10.9.0.2/32", "10.9.0.300", "gw", "10.9.0.1"};
    SiteAccess other;
    other.cidrs = {"172.16.0.0/12", "not a network"};
    other.localEndpoints = {"172.20.0.1", "10.9.0.9"};
    EXPECT_EQ(JSONValue(CB::siteBypassRules({site, other})).serialize(),
              R"([{"ip_cidr":["10.9.0.1/32","10.9.200.7/32","172.20.0.1/32"],"outbound":"direct"}])");
    EXPECT_TRUE(CB::siteBypassRules({other}).size() == 1);
    other.localEndpoints = {"192.168.9.9"};
    EXPECT_TRUE(CB::siteBypassRules({other}).empty());
}

TEST(ConfigBuilder, LanSharePasswordsAndProxyURL) {
    EXPECT_EQ(CB::LanShare::proxyURL("socks5", "192.168.1.20", "p-_Q9"), "socks5://corvane:p-_Q9@192.168.1.20:1080");
    EXPECT_EQ(CB::LanShare::proxyURL("http", "10.0.0.2", "x"), "http://corvane:x@10.0.0.2:1080");

    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::map<char, int> counts;
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string password = CB::LanShare::generatePassword();
        ASSERT_EQ(password.size(), 16u);
        for (char c : password) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << password;
            ++counts[c];
        }
        seen.insert(password);
    }
    EXPECT_EQ(seen.size(), 2000u);
    // 32000 draws: every character shows up, none far from the mean of 500.
    EXPECT_EQ(counts.size(), 64u);
    for (auto [c, n] : counts) EXPECT_TRUE(n > 300 && n < 700) << c << ": " << n;
}

TEST(ConfigBuilder, TagsAndDeploymentValues) {
    EXPECT_EQ(CB::siteTag(0), "site-0");
    EXPECT_EQ(CB::siteSwitchTag(12), "site-12-switch");
    std::set<std::string_view> suffixes(DeploymentValues::cnAppDomainSuffixes.begin(), DeploymentValues::cnAppDomainSuffixes.end());
    EXPECT_EQ(suffixes.size(), 48u);
    for (auto s : suffixes) EXPECT_TRUE(s.find('.') != std::string_view::npos && s.front() != '.') << s;
}

// Beyond the schema: the engine itself parses and builds every kind of document
// (where scripts/install-engine.sh has installed it).
TEST(ConfigBuilder, TheEngineAcceptsTheConfigurations) {
    const std::filesystem::path engine = corvane::fleet::enginePath();
    if (!std::filesystem::exists(engine)) GTEST_SKIP() << "the engine is not installed at " << engine << " (scripts/install-engine.sh)";
    corvane::fleet::TempDir dir;
    std::vector<ShareUrl> shares{share(pinnedHysteria2(dir).url), share(kReality), share(kHysteria2V6), share(kHysteria2)};
    const CB::Inputs builds[] = {
        {.shares = shares, .smartRouting = true, .includeRuleSets = true, .sites = {office(), labWithoutDNSDomains()}},
        {.shares = shares, .smartRouting = true, .shareOverLanListen = "192.168.1.20", .shareOverLanPassword = "pw",
         .includeRuleSets = false},
        {.shares = {share(kReality)}, .smartRouting = false, .sites = {office()}},
    };
    for (std::size_t i = 0; i < std::size(builds); ++i) {
        auto file = dir / ("config-" + std::to_string(i) + ".json");
        corvane::fleet::writeFile(file, CB::build(builds[i]).serialize());
        EXPECT_TRUE(isAcceptedAsBuilt(CB::build(builds[i]))) << "build " << i;
        auto result = corvane::fleet::runProcess({engine.string(), "check", "--disable-color", "-c", file.string()});
        EXPECT_EQ(result.exitStatus, 0) << "build " << i << ": " << result.err;
        EXPECT_EQ(result.err.find("FATAL"), std::string::npos) << result.err;
    }
}
