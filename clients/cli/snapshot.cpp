#include "clients/cli/snapshot.h"

#include "clients/core/files/png_file.h"
#include "clients/core/session/service_connection.h"
#include "clients/core/session/vnc_framebuffer.h"

#include <algorithm>
#include <new>

namespace cli {

std::unique_ptr<VncSnapshot> VncSnapshot::start(const sshhandler_service *service, std::string file,
                                                std::string *error) {
    const uint32_t port = service->real_local_port.load();
    uint16_t ownPort = 0;
    UniqueFd connection =
        port > 0 && port <= 65535 ? connect_service_port(static_cast<uint16_t>(port), &ownPort) : UniqueFd();
    if (!connection) {
        *error = "cannot connect to the local port " + std::to_string(port) + " of " +
                 std::string(service->name ? service->name : "");
        return nullptr;
    }
    return std::unique_ptr<VncSnapshot>(new VncSnapshot(service, std::move(file), std::move(connection), ownPort));
}

VncSnapshot::VncSnapshot(const sshhandler_service *service, std::string file, UniqueFd connection, uint16_t clientPort)
    : m_service(service), m_file(std::move(file)), m_connection(std::move(connection)), m_clientPort(clientPort) {}

bool VncSnapshot::isMine(const sshhandler_tunnel &tunnel) const {
    return tunnel.service == m_service && tunnel.vnc_client_port == m_clientPort;
}

bool VncSnapshot::add(const sshhandler_tunnel &tunnel, std::string *error) {
    if (!tunnel.vnc_rect || !tunnel.vnc_server_init)
        return true;
    // A resize starts over at the new size, which vnc_server_init has by now.
    if (m_width == 0 || tunnel.vnc_rect->encoding == SSHHANDLER_VNC_RECT_RESIZE) {
        const sshhandler_vnc_server_init &init = *tunnel.vnc_server_init;
        const size_t count = size_t{init.width} * init.height;
        try {
            m_pixels.assign(count, 0xff000000u);
            m_covered.assign(count, 0);
        } catch (const std::bad_alloc &) {
            *error = "the desktop is too large to hold (" + std::to_string(init.width) + " x " +
                     std::to_string(init.height) + " pixels)";
            return false;
        }
        m_width = init.width;
        m_height = init.height;
        m_missing = count;
    }
    const sshhandler_vnc_rect &rect = *tunnel.vnc_rect;
    if (rect.width == 0 || rect.height == 0 ||
        !vnc_copy_rect(rect, m_pixels.data(), m_width, m_height, static_cast<size_t>(m_width)))
        return true;
    for (int row = rect.y; row < rect.y + rect.height; ++row) {
        uint8_t *line = m_covered.data() + static_cast<size_t>(row) * m_width;
        const auto fresh = std::count(line + rect.x, line + rect.x + rect.width, uint8_t{0});
        m_missing -= static_cast<size_t>(fresh);
        std::fill(line + rect.x, line + rect.x + rect.width, uint8_t{1});
    }
    return true;
}

bool VncSnapshot::finish(std::string *error) {
    m_connection.reset(); // the worker ends with its local client
    return write_png_file(m_file, m_width, m_height, m_pixels.data(), static_cast<size_t>(m_width), error);
}

} // namespace cli
