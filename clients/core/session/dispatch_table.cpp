/*
 * Decides how the desktop reacts to a backend message without touching a window. The type alone
 * selects an effect and an alert title from a fixed table; the helpers supply what depends on the
 * message's content or the configuration. For a failed bind the table's title is general and
 * bind_failed_title() builds the one with the service's name, while a type outside the table gets
 * a line from unknown_message_line(). Nothing is stored between calls.
 */
#include "clients/core/session/dispatch_table.h"

#include "common/sshhandler.h"

#include <cstring>

// The titles are string literals, so a rule can be kept and copied freely. A null title goes with
// effects that raise no alert, so test it before building a string from it.
DispatchRule dispatch_rule_for(uint32_t type) {
    using E = DispatchEffect;
    switch (type) {
    case SSHHANDLER_ERR_INTERNAL:
        return {E::back_to_connect, "unexpected error"};
    case SSHHANDLER_ERR_CONNECT:
        return {E::back_to_connect, "connection error"};
    case SSHHANDLER_ERR_PROXY:
        return {E::back_to_connect, "proxy connection error"};
    case SSHHANDLER_ERR_HOSTKEY:
        return {E::back_to_connect, "server does not match key within client"};
    case SSHHANDLER_ERR_USER_TIMEOUT:
        return {E::back_to_connect, "user timeout"};
    case SSHHANDLER_ERR_SERVICELIST_TIMEOUT:
        return {E::back_to_connect, "service list timeout"};
    // Refused and failed logins share one title here, although alert_advice() gives them different
    // advice.
    case SSHHANDLER_ERR_AUTH_REFUSED:
    case SSHHANDLER_ERR_AUTH_FAILED:
        return {E::back_to_connect, "authentification error"};
    case SSHHANDLER_ERR_AUTH_UNSUPPORTED:
        return {E::back_to_connect, "unexpected authentification error"};
    case SSHHANDLER_ERR_AUTH_TIMEOUT:
        return {E::back_to_connect, "server authentification error"};
    case SSHHANDLER_MSG_AUTH_CHALLENGE:
        return {E::auth_window, nullptr};
    case SSHHANDLER_ERR_SERVICELIST:
        return {E::back_to_connect, "error while receiving service list"};
    case SSHHANDLER_ERR_SERVICE_PARSE:
        return {E::back_to_connect, "error while parsing service list"};
    case SSHHANDLER_ERR_UPDATE:
        return {E::back_to_connect, "this client is too old, please update"};
    case SSHHANDLER_MSG_SERVICELIST:
        return {E::tunnel_window, nullptr};
    case SSHHANDLER_ERR_REMOTE_UNREACHABLE:
        return {E::alert_only, "remote host unreachable"};
    // The same title as for SSHHANDLER_ERR_DISCONNECTED, but there the program ends and here the
    // session goes on: tell the two apart by the effect, not by the title.
    case SSHHANDLER_ERR_REMOTE_DISCONNECTED:
        return {E::alert_only, "remote host disconnected"};
    case SSHHANDLER_ERR_BIND:
        return {E::bind_failed, "could not bind port"};
    case SSHHANDLER_MSG_VNC_READY:
        return {E::vnc_ready, nullptr};
    case SSHHANDLER_MSG_VNC_RECT:
        return {E::vnc_rect, nullptr};
    case SSHHANDLER_MSG_VNC_ENDED:
        return {E::vnc_ended, nullptr};
    case SSHHANDLER_MSG_VNC_CUT_TEXT:
        return {E::vnc_cut_text, nullptr};
    case SSHHANDLER_ERR_DISCONNECTED:
        return {E::exit_program, "remote host disconnected"};
    case SSHHANDLER_MSG_CONNECT_STEP:
        return {E::connect_step, nullptr};
    // A new message type ends up here until it gets a case of its own.
    default:
        return {E::unknown, UNKNOWN_MESSAGE_TITLE};
    }
}

// The null test guards each strcmp(), so a missing keyword falls through to 1.
int auth_window_type(const char *auth) {
    if (auth && std::strcmp(auth, "kormila") == 0)
        return 0;
    if (auth && std::strcmp(auth, "key") == 0)
        return 2;
    return 1;
}

std::string unknown_message_line(uint32_t type, const char *text) {
    // Leaves one byte of the buffer for the terminating zero. The limit counts the whole line in
    // bytes, with the type and its brackets.
    constexpr size_t limit = 10239; // the line's buffer of 10240 bytes
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "(" + std::string.
    std::string line = "(";
    line += std::to_string(type);
    line += ')';
    // Type 999 with the text "x" gives "(999) x", and null gives "(999)". An empty text still adds
    // the space.
    if (text) {
        line += ' ';
        line += text;
    }
    if (line.size() > limit)
        line.resize(limit);
    return line;
}

// The name is used only when its zero is the last byte and the first zero. "web" with its zero has
// data_len 4 and is accepted; a data_len of 3 ends in 'b' and is refused, as is a name with a zero
// inside. A data_len of 1 would be an empty name.
std::string bind_failed_title(const unsigned char *data, uint32_t data_len) {
    const char *name = reinterpret_cast<const char *>(data);
    // The order matters: the last byte must be known to be zero before strlen() runs, or it could
    // read past the data.
    if (!name || data_len < 2 || name[data_len - 1] != '\0' || std::strlen(name) != data_len - 1)
        return "could not bind port";
    return std::string("could not bind port for tunnel ") + name;
}
