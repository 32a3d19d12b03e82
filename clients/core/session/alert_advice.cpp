/*
 * Chooses what an alert tells the user to do, by the backend's message type. Most types have a
 * fixed text, but four use more: an internal error names the log file, a connection error looks at
 * how the message text begins, a host key mismatch shows the keys, and a failed bind combines the
 * port in the text with the holder in the context. The caller fills the context beforehand;
 * nothing here looks up a port's holder or reads a file.
 */
#include "clients/core/session/alert_advice.h"

#include "common/sshhandler.h"
#include "common/util/leading_number.h"

#include <cstring>

namespace {

constexpr const char *kConnectAgain = "Connect again; if it keeps happening, contact your administrator.";
constexpr const char *kTakenPortPrefix = "could not bind port ";

// Null text counts as no match, so callers may pass a message's text on without testing it.
bool startsWith(const char *text, const char *prefix) {
    return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Differs from the other connection advice in telling the user not to reconnect. The expected key
// is shown even when none is configured, with a placeholder in its stead, while the line for the
// offered key is left out when there is none.
std::string hostKeyAdvice(const AlertAdviceContext &context) {
    std::string advice = "The connection was stopped to protect you: someone may be intercepting it, or the "
                         "gateway's key was changed. Do not connect again before your administrator has confirmed "
                         "the gateway's key.";
    advice +=
        "\nKey expected: " + (context.expectedKey.empty() ? std::string("(none configured)") : context.expectedKey);
    if (!context.offeredKey.empty()) {
        std::string offered = context.offeredKey;
        // Joins the forms of the key on one line: "A\nB" becomes "A, B". The replacement is two
        // characters long, so the search goes on at + 2, just behind it. The copy keeps the
        // context unchanged.
        for (size_t at = offered.find('\n'); at != std::string::npos; at = offered.find('\n', at + 2))
            offered.replace(at, 1, ", ");
        advice += "\nKey offered by the gateway: " + offered;
    }
    return advice;
}

// The advice gets more exact with what is known: without a port or a holder it speaks of another
// program, otherwise it names the port and who holds it.
std::string takenPortAdvice(const char *text, const AlertAdviceContext &context) {
    const std::optional<uint16_t> port = taken_port(text);
    const std::optional<PortHolder> &holder = context.portHolder;
    if (!port || !holder)
        return "Another program on this computer holds this port. Close that program and try again, or ask your "
               "administrator to give the service another port.";
    const std::string held = "Port " + std::to_string(*port) + " is held by " + port_holder_text(holder);
    // The user cannot close another user's program, so this advice leads to the administrator
    // only.
    if (holder->otherUser())
        return held + " on this computer. Ask your administrator to free the port or to give the service another "
                      "port.";
    return held + ". Close that program and try again, or ask your administrator to give the service another port.";
}

} // namespace

// For "could not bind port 8080, ..." the number is read from behind the 20 characters of the
// prefix. The prefix test must come first: it also turns away null, before text is advanced. The
// narrowing cast relies on the bounds 1 and 65535 given to the call.
std::optional<uint16_t> taken_port(const char *text) {
    long long port = 0;
    if (!startsWith(text, kTakenPortPrefix) ||
        !sshhandler_leading_number(text + std::strlen(kTakenPortPrefix), 1, 65535, port))
        return std::nullopt;
    return static_cast<uint16_t>(port);
}

// The type alone selects the case. text may be null, as the two cases that use it go through
// startsWith() first.
std::string alert_advice(uint32_t type, const char *text, const AlertAdviceContext &context) {
    switch (type) {
    case SSHHANDLER_ERR_INTERNAL:
        if (context.logFile.empty())
            return kConnectAgain;
        return std::string("Connect again; if it keeps happening, send the log file ") + context.logFile +
               " to your administrator.";
    case SSHHANDLER_ERR_CONNECT:
        // One type covers both a network failure and a handshake that failed, and only the start
        // of the text tells them apart. If the backend's wording changes, this case falls through
        // to the network advice.
        if (startsWith(text, "error in ssh handshake"))
            return "The gateway did not complete the secure connection. Check the gateway's address and port, or "
                   "contact your administrator.";
        return "Check that this computer is connected to the network (and to the VPN, if you use one), then "
               "connect again. If it keeps failing, contact your administrator.";
    case SSHHANDLER_ERR_PROXY:
        return "Check the proxy server, port, user and password, then connect again. Your administrator can tell "
               "you the right proxy.";
    case SSHHANDLER_ERR_HOSTKEY:
        return hostKeyAdvice(context);
    case SSHHANDLER_ERR_USER_TIMEOUT:
        return "No response code was entered in time. Connect again and type the code your token shows.";
    case SSHHANDLER_ERR_SERVICELIST_TIMEOUT:
        return std::string("The gateway did not send the list of your services in time. ") + kConnectAgain;
    // Both types mean that the login method does not suit, so trying again is not suggested,
    // unlike for a failed or timed-out login.
    case SSHHANDLER_ERR_AUTH_REFUSED:
    case SSHHANDLER_ERR_AUTH_UNSUPPORTED:
        return "The gateway does not offer the login this client uses. Contact your administrator.";
    case SSHHANDLER_ERR_AUTH_FAILED:
        return "Connect again and type the response code your token shows for the new pattern.";
    case SSHHANDLER_ERR_AUTH_TIMEOUT:
        return std::string("The gateway did not answer the login in time. ") + kConnectAgain;
    case SSHHANDLER_ERR_SERVICELIST:
    case SSHHANDLER_ERR_SERVICE_PARSE:
        return std::string("The list of your services could not be read. ") + kConnectAgain;
    case SSHHANDLER_ERR_UPDATE:
        return "Ask your administrator for the current version of the Pelmora Client.";
    case SSHHANDLER_ERR_BIND:
        return takenPortAdvice(text, context);
    case SSHHANDLER_ERR_REMOTE_UNREACHABLE:
        return "The gateway could not reach this service. Try again later; if it keeps happening, contact your "
               "administrator.";
    case SSHHANDLER_ERR_REMOTE_DISCONNECTED:
        return "Open the service again from the service window.";
    // The whole session is gone here, so the user has to log in again; the case above concerns one
    // service, which can be reopened from the service window.
    case SSHHANDLER_ERR_DISCONNECTED:
        return "The connection to the gateway was lost. Check that this computer is connected to the network, then "
               "start the Pelmora Client again from the applications menu and log in again.";
    default: // a message this version does not know
        return "If it keeps happening, contact your administrator.";
    }
}

std::string missing_configuration_advice(const std::string &path) {
    return "The configuration file " + path +
           " is missing or cannot be read. Reinstall the package, or ask your administrator for the file.";
}
