#include "common/runtime/runtime.h"
#include "tests/support/service_list.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// Encodes parameters the way the gateway does: count(8) { keylen(3) key vallen(12) value }*.
std::string encode(const Parameters &parameters) {
    char field[16];
    snprintf(field, sizeof field, "%08zu", parameters.size());
    std::string entry = field;
    for (const auto &[key, value] : parameters) {
        snprintf(field, sizeof field, "%03zu", key.size());
        entry += field + key;
        snprintf(field, sizeof field, "%012zu", value.size());
        entry += field + value;
    }
    return entry;
}

const Parameters kWeb{{"name", "web"}, {"type", "http"}, {"remote_ip", "10.0.0.10"}, {"remote_port", "80"}};

Parameters with(Parameters base, const std::string &key, const std::string &value) {
    for (auto &parameter : base)
        if (parameter.first == key) {
            parameter.second = value;
            return base;
        }
    base.emplace_back(key, value);
    return base;
}

// Leaves every test with an empty service list and frees what it parsed.
class ServiceList : public ::testing::Test {
protected:
    void SetUp() override { sshhandler_service_clear(); }
    void TearDown() override { testsupport::freeServiceList(); }
};

struct ParseCase {
    const char *what;
    std::string line;
    bool valid;
    uint32_t remote_port = 0;
    uint32_t local_port = 0;
};

std::ostream &operator<<(std::ostream &out, const ParseCase &c) {
    return out << c.what;
}

class ServiceParse : public ServiceList, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ServiceParse, AcceptsOnlyWellFormedEntries) {
    const ParseCase &c = GetParam();
    sshhandler_service *service = sshhandler_service_parse(c.line.c_str());
    if (!c.valid) {
        EXPECT_EQ(service, nullptr) << c.line;
        EXPECT_EQ(sshhandler_services, nullptr) << "a failed entry must not reach the list";
        return;
    }
    ASSERT_NE(service, nullptr) << c.line;
    EXPECT_EQ(sshhandler_services, service);
    EXPECT_EQ(service->remote_port, c.remote_port);
    EXPECT_EQ(service->local_port, c.local_port);
    EXPECT_EQ(service->real_local_port.load(), c.local_port);
    EXPECT_EQ(service->reserved, 0);
    EXPECT_EQ(service->ui_handle, nullptr);
    EXPECT_EQ(service->listen_poll.fd.load(), -1);
    EXPECT_STREQ(service->entry, c.line.c_str());
}

const std::string kSpecWeb = "00000004004name000000000003web004type000000000004http009remote_ip00000000000910.0.0.10"
                             "011remote_port00000000000280";

INSTANTIATE_TEST_SUITE_P(
    Entries, ServiceParse,
    ::testing::Values(
        ParseCase{"gateway example", kSpecWeb, true, 80, 0}, ParseCase{"encoded example", encode(kWeb), true, 80, 0},
        ParseCase{"name and type only", "00000002004name000000000003web004type000000000004http", false},
        ParseCase{"one byte more", kSpecWeb + "0", false},
        ParseCase{"one byte less", kSpecWeb.substr(0, kSpecWeb.size() - 1), false},
        ParseCase{"count only", "00000000", false}, ParseCase{"count zero and a byte", "00000000x", false},
        ParseCase{"empty line", "", false},
        ParseCase{"count larger than the parameters", "00000005" + encode(kWeb).substr(8), false},
        ParseCase{"count smaller than the parameters", "00000003" + encode(kWeb).substr(8), false},
        ParseCase{"value length beyond the line", "00000001004name000000000099web", false},
        ParseCase{"key length beyond the line", "00000001099name000000000003web", false},
        ParseCase{"value length of 12 nines", "00000001004name999999999999web", false},
        ParseCase{"negative key length", "00000001-04name000000000003web", false},
        ParseCase{"key length without digits", "00000001   name000000000003web", false},
        ParseCase{"line ends inside a length field", "00000001004name0000000", false},
        ParseCase{"line ends inside the count", "0000000", false},
        ParseCase{"remote_port 0", encode(with(kWeb, "remote_port", "0")), false},
        ParseCase{"remote_port 65536", encode(with(kWeb, "remote_port", "65536")), false},
        ParseCase{"remote_port wraps at 2^32", encode(with(kWeb, "remote_port", "4294967376")), false},
        ParseCase{"remote_port without digits", encode(with(kWeb, "remote_port", "http")), false},
        ParseCase{"remote_port empty", encode(with(kWeb, "remote_port", "")), false},
        ParseCase{"remote_port leading number", encode(with(kWeb, "remote_port", " +443x")), true, 443, 0},
        ParseCase{"remote_port 65535", encode(with(kWeb, "remote_port", "65535")), true, 65535, 0},
        ParseCase{"local_port 3389", encode(with(kWeb, "local_port", "3389")), true, 80, 3389},
        ParseCase{"local_port 0", encode(with(kWeb, "local_port", "0")), false},
        ParseCase{"local_port 65536", encode(with(kWeb, "local_port", "65536")), false},
        ParseCase{"local_port without digits", encode(with(kWeb, "local_port", "any")), false},
        ParseCase{"missing remote_ip", encode({{"name", "a"}, {"type", "rdp"}, {"remote_port", "1"}}), false},
        ParseCase{"missing name", encode({{"type", "rdp"}, {"remote_ip", "h"}, {"remote_port", "1"}}), false},
        ParseCase{"empty value is a value", encode(with(kWeb, "url", "")), true, 80, 0}),
    [](const ::testing::TestParamInfo<ParseCase> &info) {
        std::string name = info.param.what;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST_F(ServiceList, ParsedFieldsAndFirstOccurrenceWins) {
    Parameters p = kWeb;
    p.emplace_back("remote_port", "81");
    p.emplace_back("name", "other");
    sshhandler_service *s = sshhandler_service_parse(encode(p).c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "web");
    EXPECT_STREQ(s->type, "http");
    EXPECT_STREQ(s->remote_ip, "10.0.0.10");
    EXPECT_EQ(s->remote_port, 80u);
}

TEST_F(ServiceList, LookupsMatchKeyPrefixesAndIgnoreFlagValues) {
    Parameters p = kWeb;
    p.emplace_back("rdp_username", "alice");
    p.emplace_back("rdp_user", "bob");
    p.emplace_back("seperate", "0");
    p.emplace_back("bindonstart", "");
    p.emplace_back("rdp_width", "1280px");
    p.emplace_back("rdp_depth", "deep");
    p.emplace_back("rdp_height", "-12");
    sshhandler_service *s = sshhandler_service_parse(encode(p).c_str());
    ASSERT_NE(s, nullptr);

    struct Text {
        const char *key;
        const char *value; // none: absent
    };
    for (Text t : {Text{"rdp_user", "alice"}, Text{"rdp_username", "alice"}, Text{"rdp_", "alice"},
                   Text{"remote_i", "10.0.0.10"}, Text{"seperate", "0"}, Text{"bindonstart", ""},
                   Text{"rdp_usernames", nullptr}, Text{"names", nullptr}, Text{"vnc_pass", nullptr}}) {
        char *value = sshhandler_service_parm(s, t.key);
        if (t.value)
            EXPECT_STREQ(value, t.value) << t.key;
        else
            EXPECT_EQ(value, nullptr) << t.key;
        free(value);
        EXPECT_EQ(sshhandler_service_bool(s, t.key), t.value ? 1 : 0) << t.key;
    }

    struct Number {
        const char *key;
        int value;
    };
    for (Number n : {Number{"rdp_width", 1280}, Number{"rdp_depth", 0}, Number{"rdp_height", -12},
                     Number{"remote_port", 80}, Number{"seperate", 0}, Number{"ica_width", -65535}})
        EXPECT_EQ(sshhandler_service_int(s, n.key), n.value) << n.key;
}

TEST_F(ServiceList, LookupsOnDamagedEntryEndWithoutMatch) {
    // A record whose entry was changed after parsing: the walk must stop at the broken length.
    sshhandler_service *s = sshhandler_service_alloc();
    ASSERT_NE(s, nullptr);
    sshhandler_service_initialize(s);
    s->entry = strdup("00000002004name000000000003web004type999999999999http");
    EXPECT_EQ(sshhandler_service_bool(s, "name"), 1);
    EXPECT_EQ(sshhandler_service_bool(s, "type"), 0);
    EXPECT_EQ(sshhandler_service_int(s, "type"), -65535);
    sshhandler_service_free(s);
}

TEST_F(ServiceList, InitializeSetsEveryField) {
    sshhandler_service *s = sshhandler_service_alloc();
    ASSERT_NE(s, nullptr);
    s->remote_port = 7;
    s->reserved = 3;
    s->listen_poll.fd = 9;
    s->listen_poll.revents = 1;
    sshhandler_service_initialize(s);
    EXPECT_EQ(s->next, nullptr);
    EXPECT_EQ(s->type, nullptr);
    EXPECT_EQ(s->remote_ip, nullptr);
    EXPECT_EQ(s->remote_port, 0u);
    EXPECT_EQ(s->local_port, 0u);
    EXPECT_EQ(s->real_local_port.load(), 0u);
    EXPECT_EQ(s->name, nullptr);
    EXPECT_EQ(s->reserved, -1);
    EXPECT_EQ(s->entry, nullptr);
    EXPECT_EQ(s->ui_handle, nullptr);
    EXPECT_EQ(s->listen_poll.fd.load(), -1);
    EXPECT_EQ(s->listen_poll.events, POLLIN | POLLPRI | POLLERR);
    EXPECT_EQ(s->listen_poll.revents, 0);
    sshhandler_service_free(s);
}

TEST_F(ServiceList, KeepsArrivalOrderAndClears) {
    std::vector<sshhandler_service *> parsed;
    for (const char *name : {"a", "b", "c"}) {
        sshhandler_service *s = sshhandler_service_parse(encode(with(kWeb, "name", name)).c_str());
        ASSERT_NE(s, nullptr);
        parsed.push_back(s);
    }
    EXPECT_EQ(sshhandler_service_parse("garbage"), nullptr);
    std::vector<sshhandler_service *> walked;
    for (sshhandler_service *s = sshhandler_service_next(nullptr); s; s = sshhandler_service_next(s))
        walked.push_back(s);
    EXPECT_EQ(walked, parsed);

    EXPECT_EQ(sshhandler_service_clear(), 0);
    EXPECT_EQ(sshhandler_service_next(nullptr), nullptr);
    // The old records are left alone by clear; a new list starts from the appended record.
    for (sshhandler_service *s : parsed)
        s->next = nullptr;
    EXPECT_EQ(sshhandler_service_append(parsed[2]), parsed[2]);
    EXPECT_EQ(sshhandler_service_next(nullptr), parsed[2]);
    EXPECT_EQ(sshhandler_service_next(parsed[2]), nullptr);
    // The next append goes after it, not after the last record of the old list.
    EXPECT_EQ(sshhandler_service_append(parsed[0]), parsed[0]);
    EXPECT_EQ(sshhandler_service_next(parsed[2]), parsed[0]);
    EXPECT_EQ(sshhandler_service_next(parsed[0]), nullptr);
    sshhandler_service_free(parsed[1]);
}

} // namespace
