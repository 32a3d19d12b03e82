#include "clients/cli/message_json.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace cli {

namespace {

// A JSON string can't be built from a null char pointer, so null becomes JSON null; an empty
// string stays "".
nlohmann::ordered_json textOrNull(const char *text) {
    return text ? nlohmann::ordered_json(text) : nlohmann::ordered_json(nullptr);
}

} // namespace

nlohmann::ordered_json messageJson(const sshhandler_callback_passover_struct &message) {
    nlohmann::ordered_json object = {{"msg", message.type},
                                     {"name", textOrNull(sshhandler_message_name(message.type))},
                                     {"text", textOrNull(message.text)}};
    // 401 names its service in the data.
    if (message.type == SSHHANDLER_ERR_BIND && message.data && message.data_len > 0 &&
        message.data[message.data_len - 1] == '\0')
        object["service"] = reinterpret_cast<const char *>(message.data);
    sshhandler_vnc_worker_ref worker;
    if (message.type == SSHHANDLER_MSG_VNC_ENDED && message.data && message.data_len >= sizeof worker) {
        memcpy(&worker, message.data, sizeof worker);
        object["tid"] = worker.tid;
        object["client_port"] = worker.client_port;
    }
    return object;
}

// The two flags are compared with 0 so that they print as true or false, not as numbers.
nlohmann::ordered_json serviceJson(const sshhandler_service &service) {
    return {{"name", textOrNull(service.name)},
            {"type", textOrNull(service.type)},
            {"remote_ip", textOrNull(service.remote_ip)},
            {"remote_port", service.remote_port},
            {"local_port", service.local_port},
            {"real_local_port", service.real_local_port.load()},
            {"bindonstart", sshhandler_service_bool(&service, "bindonstart") != 0},
            {"seperate", sshhandler_service_bool(&service, "seperate") != 0}};
}

nlohmann::ordered_json serviceListJson() {
    auto list = nlohmann::ordered_json::array();
    // Passing null asks for the first service and a null result ends the walk; with no services
    // the result is [], not null.
    for (auto *s = sshhandler_service_next(nullptr); s; s = sshhandler_service_next(s))
        list.push_back(serviceJson(*s));
    return list;
}

nlohmann::ordered_json rectJson(const sshhandler_vnc_rect &rect) {
    nlohmann::ordered_json object = {
        {"x", rect.x}, {"y", rect.y}, {"w", rect.width}, {"h", rect.height}, {"encoding", rect.encoding}};
    // The pixels' CRC-32 lets a script check them against the server's screen.
    if (rect.data)
        object["crc32"] = crc32(0, rect.data, static_cast<uInt>(size_t{rect.width} * rect.height * 4));
    return object;
}

nlohmann::ordered_json openedJson(const std::string &service, unsigned port) {
    return {{"event", "opened"}, {"service", service}, {"port", port}};
}

nlohmann::ordered_json snapshotJson(const std::string &service, const std::string &file, int width, int height) {
    return {{"event", "snapshot"}, {"service", service}, {"file", file}, {"width", width}, {"height", height}};
}

nlohmann::ordered_json exitJson(int status) {
    return {{"event", "exit"}, {"status", status}};
}

nlohmann::ordered_json errorJson(const std::string &text) {
    return {{"event", "error"}, {"text", text}};
}

std::string toLine(const nlohmann::ordered_json &object) {
    // Indent -1 keeps the object on one line, and line feeds inside texts are escaped. The default
    // error handler would throw on invalid UTF-8.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A type not listed here counts as not ending the session, unknown numbers included.
bool endsSession(uint32_t type) {
    switch (type) {
    case SSHHANDLER_ERR_INTERNAL:
    case SSHHANDLER_ERR_CONNECT:
    case SSHHANDLER_ERR_PROXY:
    case SSHHANDLER_ERR_HOSTKEY:
    case SSHHANDLER_ERR_USER_TIMEOUT:
    case SSHHANDLER_ERR_SERVICELIST_TIMEOUT:
    case SSHHANDLER_ERR_AUTH_REFUSED:
    case SSHHANDLER_ERR_AUTH_UNSUPPORTED:
    case SSHHANDLER_ERR_AUTH_FAILED:
    case SSHHANDLER_ERR_AUTH_TIMEOUT:
    case SSHHANDLER_ERR_SERVICELIST:
    case SSHHANDLER_ERR_SERVICE_PARSE:
    case SSHHANDLER_ERR_UPDATE:
        return true;
    default:
        return false;
    }
}

} // namespace cli
