// The start data built from the settings for a direct start.
#include "clients/core/config/start_data.h"

#include "clients/core/config/bundle.h"
#include "clients/core/config/resconf.h"
#include "tests/support/paths.h"

#include <gtest/gtest.h>

namespace {

class StartData : public ::testing::Test {
protected:
    void SetUp() override {
        bundle::setBundleDirForTests(bundleDir);
        resconf_settings = resconf_new_record();
        auto set = [](char *&field, const char *v) { resconf_replace_text(field, v); };
        set(resconf_settings->user, "alice");
        set(resconf_settings->pass, "secret");
        set(resconf_settings->key, "authdata");
        set(resconf_settings->host, "gw");
        set(resconf_settings->port, "22");
        set(resconf_settings->domain, "CORP");
        set(resconf_settings->auth, "kormila");
        set(resconf_settings->hash, "aa:bb");
        set(resconf_settings->proxy_server, "proxy");
        set(resconf_settings->proxy_port, "3128");
        set(resconf_settings->proxy_user, "pu");
        set(resconf_settings->proxy_pass, "pp");
        resconf_settings->loglevel = 2;
    }
    void TearDown() override {
        free_start_data(sd);
        resconf_free_record(resconf_settings);
        resconf_settings = nullptr;
        bundle::setBundleDirForTests("");
    }
    sshhandler_start_data_struct *sd = nullptr;
    std::string bundleDir = testsupport::makeTempDir("start_data"); // writable: the log goes into it
};

} // namespace

TEST_F(StartData, DirectStartTakesTheSettingsButNoSecretsOfTheUser) {
    sd = create_start_data();
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->user, resconf_settings->user); // the settings' own texts
    EXPECT_EQ(sd->host, resconf_settings->host);
    EXPECT_EQ(sd->port, resconf_settings->port);
    EXPECT_EQ(sd->domain, resconf_settings->domain);
    EXPECT_EQ(sd->auth_type, resconf_settings->auth);
    EXPECT_EQ(sd->hostkey_hash, resconf_settings->hash);
    EXPECT_EQ(sd->loglevel, 2);
    EXPECT_EQ(sd->password, nullptr);
    EXPECT_EQ(sd->reserved1, nullptr);
    EXPECT_EQ(sd->callback, nullptr);
    EXPECT_EQ(sd->logfile, bundleDir + "/pelmora.log");
    EXPECT_EQ(sd->version, bundle::version());
    EXPECT_EQ(sd->user_timeout, 1200); // defaults stay
    // proxy_default_on off: direct, although the file holds a proxy.
    EXPECT_EQ(sd->proxy_host, nullptr);
    EXPECT_EQ(sd->proxy_port, nullptr);
    EXPECT_EQ(sd->proxy_user, nullptr);
    EXPECT_EQ(sd->proxy_password, nullptr);
}

TEST_F(StartData, ProxyDefaultOnUsesTheConfiguredProxy) {
    resconf_settings->proxy_default_on = 1;
    sd = create_start_data();
    ASSERT_NE(sd, nullptr);
    EXPECT_STREQ(sd->proxy_host, "proxy");
    EXPECT_STREQ(sd->proxy_port, "3128");
    EXPECT_STREQ(sd->proxy_user, "pu");
    EXPECT_STREQ(sd->proxy_password, "pp");
}

TEST_F(StartData, WithoutSettingsOnlyDefaults) {
    resconf_free_record(resconf_settings);
    resconf_settings = nullptr;
    sd = create_start_data();
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->host, nullptr);
    EXPECT_NE(sd->version, nullptr);
}
