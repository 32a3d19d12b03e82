// The proxy resconf-tool check detects from the environment, as the client's detection would.
#include "tools/resconf-tool/system_proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

namespace {

struct ProxyCase {
    const char *label;
    std::map<std::string, std::string> env;
    std::optional<std::string> proxy; // "host:port", none when no proxy counts
    std::string said = "";            // part of the explanation of an ignored setting
};
std::ostream &operator<<(std::ostream &out, const ProxyCase &c) {
    return out << c.label;
}

class SystemProxy : public testing::TestWithParam<ProxyCase> {};

TEST_P(SystemProxy, FromTheEnvironment) {
    const auto &c = GetParam();
    auto env = [&](const char *name) -> const char * {
        auto found = c.env.find(name);
        return found == c.env.end() ? nullptr : found->second.c_str();
    };
    std::string ignored;
    auto found = resconf_tool::detectSystemProxy("gw.example.com", env, &ignored);
    ASSERT_EQ(found.has_value(), c.proxy.has_value()) << ignored;
    if (found) {
        EXPECT_EQ(found->host + ":" + found->port, *c.proxy);
        EXPECT_EQ(found->source.find("secret"), std::string::npos) << found->source;
    }
    EXPECT_NE(ignored.find(c.said), std::string::npos) << ignored;
    EXPECT_EQ(ignored.find("secret"), std::string::npos) << ignored;
}

INSTANTIATE_TEST_SUITE_P(
    Environments, SystemProxy,
    testing::Values(
        ProxyCase{"none", {}, std::nullopt},
        ProxyCase{"url", {{"https_proxy", "http://proxy.example:3128/"}}, "proxy.example:3128"},
        ProxyCase{"bare", {{"https_proxy", "10.1.2.3:443"}}, "10.1.2.3:443"},
        ProxyCase{"upper_case_name", {{"HTTPS_PROXY", "http://proxy.example:8080"}}, "proxy.example:8080"},
        ProxyCase{"lower_case_first",
                  {{"https_proxy", "http://a.example:1"}, {"HTTPS_PROXY", "http://b.example:2"}},
                  "a.example:1"},
        ProxyCase{
            "credentials_left_out", {{"https_proxy", "http://u:secret@proxy.example:3128"}}, "proxy.example:3128"},
        ProxyCase{"only_http_counts", {{"http_proxy", "http://proxy.example:3128"}}, std::nullopt},
        ProxyCase{
            "tls_to_the_proxy", {{"https_proxy", "https://u:secret@proxy.example:3128"}}, std::nullopt, "plain HTTP"},
        ProxyCase{"no_port", {{"https_proxy", "http://proxy.example"}}, std::nullopt, "no port"},
        ProxyCase{"bad_port", {{"https_proxy", "http://proxy.example:99999"}}, std::nullopt, "its port"},
        ProxyCase{"excluded_by_suffix",
                  {{"https_proxy", "http://proxy.example:3128"}, {"no_proxy", "localhost, .example.com"}},
                  std::nullopt,
                  "no_proxy excludes gw.example.com"},
        ProxyCase{"excluded_by_star",
                  {{"https_proxy", "http://proxy.example:3128"}, {"NO_PROXY", "*"}},
                  std::nullopt,
                  "NO_PROXY excludes"},
        ProxyCase{"not_excluded_by_a_longer_name",
                  {{"https_proxy", "http://proxy.example:3128"}, {"no_proxy", "xgw.example.com,other.example.com"}},
                  "proxy.example:3128"}));

} // namespace
