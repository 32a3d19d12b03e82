// The direct-tcpip open request (RFC 4254, 7.2): the target host and port, then the originator's.
#include "common/ssh/direct_tcpip.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

void append_u32(std::string &out, uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(bytes, sizeof bytes);
}

void append_string(std::string &out, const char *text) {
    size_t length = strlen(text);
    append_u32(out, static_cast<uint32_t>(length));
    out.append(text, length);
}

} // namespace

LIBSSH2_CHANNEL *sshhandler_open_direct_tcpip(LIBSSH2_SESSION *session, const char *host, int port,
                                              const char *origin_host, int origin_port, unsigned int window) {
    std::string request;
    append_string(request, host);
    append_u32(request, static_cast<uint32_t>(port));
    append_string(request, origin_host);
    append_u32(request, static_cast<uint32_t>(origin_port));
    static constexpr char kType[] = "direct-tcpip";
    // Every call passes the request again: libssh2 reads it in whichever call sends the packet.
    return libssh2_channel_open_ex(session, kType, sizeof kType - 1, window, LIBSSH2_CHANNEL_PACKET_DEFAULT,
                                   request.data(), static_cast<unsigned int>(request.size()));
}
