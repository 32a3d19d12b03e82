/*
 * Reads the services file into a ServiceList and writes single services in the wire form of the
 * management channel. load hands the file's bytes to parse, which rejects the whole list at the
 * first bad entry. The find methods scan in file order and return a pointer into the list, valid
 * as long as the list lives unchanged, or null.
 */
#include "tools/gateway-sim/Services.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace gwsim {

namespace {

bool hasLineEnd(const std::string &text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// Takes plain decimal text from 1 to 65535 and gives -1 for anything else: 443 passes; 0, 70000,
// +22 and 22x do not.
int parsePort(const std::string &text) {
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
        return -1;
    return port;
}

} // namespace

std::optional<ServiceList> ServiceList::parse(const std::string &json, std::string &error) {
    // ordered_json keeps the keys in file order, which params and the encoded entry follow. With
    // exceptions off, bad input, an empty file included, comes back as a discarded value.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json, nullptr, false);
    if (doc.is_discarded()) {
        error = "services: not valid JSON";
        return std::nullopt;
    }
    if (!doc.is_array()) {
        error = "services: the top level must be an array of objects";
        return std::nullopt;
    }
    ServiceList list;
    size_t index = 0;
    for (const auto &item : doc) {
        std::string where = "services[" + std::to_string(index++) + "]";
        if (!item.is_object()) {
            error = where + ": not an object";
            return std::nullopt;
        }
        Service service;
        for (const auto &[key, value] : item.items()) {
            if (!value.is_string()) {
                error = where + "." + key + ": the value must be a string";
                return std::nullopt;
            }
            const std::string text = value.get<std::string>();
            if (key.empty() || key.size() > 999 || hasLineEnd(key) || hasLineEnd(text)) {
                error = where + ": keys must be 1 to 999 bytes and neither key nor value may hold a line end";
                return std::nullopt;
            }
            // A JSON object holds each key once, so there is no first-occurrence question here.
            if (key == "name")
                service.name = text;
            else if (key == "remote_ip")
                service.remoteIp = text;
            else if (key == "remote_port")
                service.remotePort = parsePort(text);
            service.params.emplace_back(key, text);
        }
        list.m_services.push_back(std::move(service));
    }
    return list;
}

std::optional<ServiceList> ServiceList::load(const std::string &path, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "services: cannot read " + path;
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), error);
}

const Service *ServiceList::findTarget(const std::string &host, int port) const {
    // The host is compared as text, so localhost does not find a service listed as 127.0.0.1.
    for (const auto &s : m_services)
        if (s.remotePort == port && s.remoteIp == host)
            return &s;
    return nullptr;
}

const Service *ServiceList::findByName(const std::string &name) const {
    for (const auto &s : m_services)
        if (s.name == name)
            return &s;
    return nullptr;
}

// Lengths count bytes. One parameter name with the value web gives 00000001, 004, name,
// 000000000003 and web joined together. The 999-byte limit in parse keeps the key length at three
// digits.
std::string encodeServiceEntry(const Service &service) {
    char field[32];
    snprintf(field, sizeof field, "%08zu", service.params.size());
    std::string entry = field;
    for (const auto &[key, value] : service.params) {
        snprintf(field, sizeof field, "%03zu", key.size());
        entry += field;
        entry += key;
        snprintf(field, sizeof field, "%012zu", value.size());
        entry += field;
        entry += value;
    }
    return entry;
}

} // namespace gwsim
