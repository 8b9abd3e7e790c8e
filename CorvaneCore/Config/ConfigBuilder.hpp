// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Builds the tunnel engine's configuration document (sing-box 1.12) from the
// user's servers, private sites and switches.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/Config/DeploymentValues.hpp"
#include "CorvaneCore/Config/ShareUrl.hpp"
#include "CorvaneCore/Panel/PanelRecords.hpp"
#include "CorvaneCore/Support/JSONValue.hpp"

namespace corvane {

namespace ConfigBuilder {

class BuildError : public std::exception {
public:
    enum class Case { noShares, lanShareWithoutPassword };

    static BuildError noShares() { return BuildError(Case::noShares); }
    static BuildError lanShareWithoutPassword() { return BuildError(Case::lanShareWithoutPassword); }

    Case kind() const noexcept { return case_; }
    const std::string& description() const noexcept;
    const char* what() const noexcept override { return description().c_str(); }
    bool operator==(const BuildError& other) const noexcept { return case_ == other.case_; }

private:
    explicit BuildError(Case c) : case_(c) {}
    Case case_;
};

inline constexpr std::string_view defaultClashListen = "127.0.0.1:9090";
// The TUN interface the engine creates where the service runs a real tunnel.
inline constexpr std::string_view tunInterfaceName = "Corvane";

// The DNS-over-HTTPS resolvers, as address literals.
struct Resolvers {
    std::string proxy{DeploymentValues::proxyResolverAddress};    // reached through the proxy
    std::string direct{DeploymentValues::directResolverAddress};  // reached directly, with smart routing
    std::string directTLSName{DeploymentValues::directResolverTLSName};  // the direct resolver's certificate name
};

// Domains sent direct (and to the direct resolver) with smart routing: the build's list.
std::vector<std::string> defaultDirectDomainSuffixes();

struct Inputs {
    std::vector<ShareUrl> shares;  // tagged proxy-0, proxy-1, ... in this order; not empty
    bool smartRouting = true;      // mainland-China destinations go direct
    std::optional<std::string> shareOverLanListen;    // absent: LAN sharing off
    std::optional<std::string> shareOverLanPassword;  // required with a listen address
    std::string clashListen{defaultClashListen};
    bool includeRuleSets = true;      // the geo rule sets, used only with smart routing
    std::vector<SiteAccess> sites;    // prepared sites; site i is tagged site-i
    // Deployment values; tests and offline examples point them at local servers.
    std::string urlTestURL{DeploymentValues::urlTestProbeURL};  // the URL-test group's probe
    Resolvers resolvers;
    std::string ruleSetBaseURL{DeploymentValues::ruleSetBaseURL};  // <base><repo>/rule-set/<tag>.srs
    std::vector<std::string> directDomainSuffixes = defaultDirectDomainSuffixes();
};

// Throws BuildError before building anything.
JSONValue build(const Inputs& inputs);

std::string siteTag(std::int64_t index);        // "site-3"
std::string siteSwitchTag(std::int64_t index);  // "site-3-switch"

namespace LanShare {
inline constexpr std::string_view tag = "lan-share";
inline constexpr int port = 1080;
inline constexpr std::string_view username = "corvane";

JSONValue inbound(const std::string& listen, const std::string& password);
// scheme://corvane:password@address:1080, nothing escaped (passwords are URL-safe).
std::string proxyURL(std::string_view scheme, std::string_view address, std::string_view password);
// 16 characters from a URL-safe alphabet of 64, uniform, from the system's CSPRNG.
std::string generatePassword();
}  // namespace LanShare

// The pieces of the document.
JSONValue tunInbound();
JSONValue realityOutbound(const VlessRealityUrl& url, const std::string& tag);
JSONValue hysteria2Outbound(const Hysteria2Url& url, const std::string& tag);

// Private sites.
JSONValue siteEndpoint(const SiteAccess& site, const std::string& tag);
JSONValue siteSwitch(std::int64_t index);
// The site's networks, then its DNS servers and its gateway's overlay address as /32, without repeats.
std::vector<std::string> siteDestinations(const SiteAccess& site);
// Zero or one rule sending local gateway addresses inside a site's own networks direct.
JSONValue::Array siteBypassRules(const std::vector<SiteAccess>& sites);

// Routing and DNS.
JSONValue::Array routeRules(bool smartRouting, const std::vector<ShareUrl>& shares, bool useRuleSets,
                            const std::vector<SiteAccess>& sites,
                            const std::vector<std::string>& directSuffixes = defaultDirectDomainSuffixes());
JSONValue::Array serverBypassRules(const std::vector<ShareUrl>& shares);
JSONValue ruleSet(std::string_view tag, std::string_view repo,
                  std::string_view baseURL = DeploymentValues::ruleSetBaseURL);
JSONValue dns(bool smartRouting, bool useRuleSets, const std::vector<SiteAccess>& sites, const Resolvers& resolvers = {},
              const std::vector<std::string>& directSuffixes = defaultDirectDomainSuffixes());

// Four pieces of one to three decimal digits (values above 255 pass).
bool isDottedQuad(std::string_view text);

}  // namespace ConfigBuilder

}  // namespace corvane
