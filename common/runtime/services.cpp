// The service list and the length-prefixed service entry format:
//   count(8) { keylen(3) key vallen(12) value }*count
// Every field is read through a cursor that knows where the line ends, so a length field larger
// than the rest of the line fails instead of reading past it.
#include "common/sshhandler.h"

#include "common/runtime/service_entry.h"
#include "common/util/leading_number.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

sshhandler_service *sshhandler_services = nullptr;

namespace {

// The last record of the list, so an append does not walk it (a list of 100 000 entries took
// minutes to build that way). sshhandler_service_clear forgets it with the list.
sshhandler_service *services_tail = nullptr;

constexpr size_t COUNT_WIDTH = 8;
constexpr size_t KEY_LENGTH_WIDTH = 3;
constexpr size_t VALUE_LENGTH_WIDTH = 12;

// Walks the parameters of one entry. Each step fails (returns false) rather than read past the end.
class EntryCursor {
public:
    explicit EntryCursor(std::string_view entry) : m_entry(entry) {}

    bool read_count(size_t &count) { return read_length(COUNT_WIDTH, count); }

    // The next key and value; false when a length field cannot be read or a part runs past the end.
    bool read_parameter(std::string_view &key, std::string_view &value) {
        size_t key_length = 0, value_length = 0;
        if (!read_length(KEY_LENGTH_WIDTH, key_length) || !take(key_length, key))
            return false;
        return read_length(VALUE_LENGTH_WIDTH, value_length) && take(value_length, value);
    }

    bool at_end() const { return m_pos == m_entry.size(); }
    // Where reading stands: after a failed step, the start of the field that could not be read.
    size_t position() const { return m_pos; }

private:
    size_t remaining() const { return m_entry.size() - m_pos; }

    bool read_length(size_t width, size_t &length) {
        if (remaining() < width)
            return false;
        long long value = 0;
        if (!sshhandler_leading_number(m_entry.substr(m_pos, width), -1, LLONG_MAX, value) || value < 0)
            return false;
        m_pos += width;
        length = static_cast<size_t>(value);
        return true;
    }

    bool take(size_t length, std::string_view &part) {
        if (length > remaining())
            return false;
        part = m_entry.substr(m_pos, length);
        m_pos += length;
        return true;
    }

    std::string_view m_entry;
    size_t m_pos = 0;
};

// The value of the first parameter whose key begins with the requested key.
bool find_parameter(const sshhandler_service *service, const char *key, std::string_view &value) {
    if (!service || !service->entry || !key)
        return false;
    std::string_view wanted(key);
    EntryCursor cursor(service->entry);
    size_t count = 0;
    if (!cursor.read_count(count))
        return false;
    for (size_t i = 0; i < count; ++i) {
        std::string_view name;
        if (!cursor.read_parameter(name, value))
            return false;
        if (name.starts_with(wanted))
            return true;
    }
    return false;
}

char *copy_text(std::string_view text) {
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// A port parameter: 1 to 65535 when present and valid; 0 when absent; -1 when invalid.
int port_parameter(const sshhandler_service *service, const char *key) {
    std::string_view value;
    if (!find_parameter(service, key, value))
        return 0;
    long long port = 0;
    if (!sshhandler_leading_number(value, INT_MIN, INT_MAX, port) || port < 1 || port > 65535)
        return -1;
    return static_cast<int>(port);
}

// The syntax of an entry: the count, the parameters, and nothing after the last value. On failure
// stopped_at (when given) is the byte where reading stopped.
bool well_formed(std::string_view line, size_t *stopped_at = nullptr) {
    EntryCursor cursor(line);
    auto fail = [&cursor, stopped_at] {
        if (stopped_at)
            *stopped_at = cursor.position();
        return false;
    };
    if (line.size() <= COUNT_WIDTH)
        return fail();
    size_t count = 0;
    if (!cursor.read_count(count))
        return fail();
    for (size_t i = 0; i < count; ++i) {
        std::string_view key, value;
        if (!cursor.read_parameter(key, value))
            return fail();
    }
    return cursor.at_end() ? true : fail();
}

} // namespace

sshhandler_service *sshhandler_service_alloc() {
    return new (std::nothrow) sshhandler_service;
}

void sshhandler_service_initialize(sshhandler_service *service) {
    if (!service)
        return;
    service->next = nullptr;
    service->type = nullptr;
    service->remote_ip = nullptr;
    service->remote_port = 0;
    service->local_port = 0;
    service->real_local_port.store(0);
    service->name = nullptr;
    service->reserved = -1;
    service->entry = nullptr;
    service->ui_handle = nullptr;
    service->listen_poll.fd.store(-1);
    service->listen_poll.events = POLLIN | POLLPRI | POLLERR;
    service->listen_poll.revents = 0;
}

void sshhandler_service_free(sshhandler_service *service) {
    if (!service)
        return;
    free(service->type);
    free(service->remote_ip);
    free(service->name);
    free(service->entry);
    delete service;
}

sshhandler_service *sshhandler_service_append(sshhandler_service *service) {
    if (!service)
        return nullptr;
    if (!sshhandler_services) {
        sshhandler_services = services_tail = service;
        return service;
    }
    sshhandler_service *last = services_tail ? services_tail : sshhandler_services;
    while (last->next)
        last = last->next;
    last->next = service;
    services_tail = service;
    return service;
}

int sshhandler_service_clear() {
    // The old records stay allocated (the user interface may still hold some) and listed, so a
    // reconnect leaks nothing. The list is never destroyed: threads may outlive static destructors.
    static auto *earlier_lists = new std::vector<sshhandler_service *>();
    if (sshhandler_services) {
        try {
            earlier_lists->push_back(sshhandler_services);
        } catch (...) {
            // Only the listing is lost; the records stay as they are.
        }
    }
    sshhandler_services = nullptr;
    services_tail = nullptr;
    return 0;
}

sshhandler_service *sshhandler_service_next(sshhandler_service *service) {
    return service ? service->next : sshhandler_services;
}

sshhandler_service *sshhandler_service_parse(const char *line) {
    if (!line || !well_formed(line))
        return nullptr;
    sshhandler_service *service = sshhandler_service_alloc();
    if (!service)
        return nullptr;
    sshhandler_service_initialize(service);
    service->entry = strdup(line);
    service->reserved = 0;
    service->name = sshhandler_service_parm(service, "name");
    service->type = sshhandler_service_parm(service, "type");
    service->remote_ip = sshhandler_service_parm(service, "remote_ip");
    int remote_port = port_parameter(service, "remote_port");
    int local_port = port_parameter(service, "local_port");
    if (!service->entry || !service->name || !service->type || !service->remote_ip || remote_port <= 0 ||
        local_port < 0) {
        sshhandler_service_free(service);
        return nullptr;
    }
    service->remote_port = static_cast<uint32_t>(remote_port);
    service->local_port = static_cast<uint32_t>(local_port);
    service->real_local_port.store(static_cast<uint32_t>(local_port));
    return sshhandler_service_append(service);
}

char *sshhandler_service_parm(const sshhandler_service *service, const char *key) {
    std::string_view value;
    return find_parameter(service, key, value) ? copy_text(value) : nullptr;
}

int sshhandler_service_bool(const sshhandler_service *service, const char *key) {
    std::string_view value;
    return find_parameter(service, key, value) ? 1 : 0;
}

int sshhandler_service_int(const sshhandler_service *service, const char *key) {
    std::string_view value;
    if (!find_parameter(service, key, value))
        return -65535;
    long long number = 0;
    return sshhandler_leading_number(value, INT_MIN, INT_MAX, number) ? static_cast<int>(number) : 0;
}

std::string sshhandler_service_entry_shown(std::string_view line) {
    size_t stopped_at = 0;
    if (!well_formed(line, &stopped_at))
        return "(" + std::to_string(line.size()) + " bytes that are no service entry: reading stopped at byte " +
               std::to_string(stopped_at) + ")";
    return sshhandler_service_entry_for_log(line);
}

std::string sshhandler_service_entry_for_log(std::string_view line) {
    if (!well_formed(line))
        return std::string(line);
    EntryCursor cursor(line);
    size_t count = 0;
    cursor.read_count(count);
    std::string out(line.substr(0, COUNT_WIDTH));
    char field[32];
    for (size_t i = 0; i < count; ++i) {
        std::string_view key, value;
        cursor.read_parameter(key, value);
        if (key.find("pass") != std::string_view::npos)
            value = "(hidden)";
        snprintf(field, sizeof field, "%03zu", key.size());
        out.append(field).append(key);
        snprintf(field, sizeof field, "%012zu", value.size());
        out.append(field).append(value);
    }
    return out;
}
