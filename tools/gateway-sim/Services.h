#pragma once
// The services the gateway offers: loaded from a JSON file, sent as length-prefixed entries on
// the management channel, and the allow-list of direct-tcpip targets.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gwsim {

struct Service {
    std::vector<std::pair<std::string, std::string>> params; // in file order
    std::string name;                                        // "" when absent
    std::string remoteIp;                                    // "" when absent
    int remotePort = -1;                                     // -1 when absent or not a port
};

class ServiceList {
public:
    // Parses a JSON array of objects whose keys and values are strings. A key must be 1 to 999
    // bytes; no key or value may hold a line end (the entry is one line). Returns none and sets
    // error on any other input.
    static std::optional<ServiceList> parse(const std::string &json, std::string &error);
    static std::optional<ServiceList> load(const std::string &path, std::string &error);

    const std::vector<Service> &services() const { return m_services; }

    // The service whose remote_ip and remote_port are exactly this target, or none.
    const Service *findTarget(const std::string &host, int port) const;
    const Service *findByName(const std::string &name) const;

private:
    std::vector<Service> m_services;
};

// One service entry: an 8-digit parameter count, then per parameter a 3-digit key length, the key,
// a 12-digit value length and the value. No line end.
std::string encodeServiceEntry(const Service &service);

} // namespace gwsim
