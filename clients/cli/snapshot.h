#pragma once
// `snapshot NAME FILE`: the current desktop of a pre-authenticated VNC service as a PNG file. The
// snapshot connects to the service's local port, which starts the service's VNC worker, collects
// the handed-over rectangles until they have covered the whole framebuffer once, writes the file
// and closes its connection, which ends the worker.
#include "common/sshhandler.h"
#include "common/util/unique_fd.h"

#include <memory>
#include <string>
#include <vector>

namespace cli {

class VncSnapshot {
public:
    // Connects to the service's local port; none with the reason in error.
    static std::unique_ptr<VncSnapshot> start(const sshhandler_service *service, std::string file, std::string *error);

    const sshhandler_service *service() const { return m_service; }
    const std::string &file() const { return m_file; }
    uint16_t clientPort() const { return m_clientPort; }
    int width() const { return m_width; }
    int height() const { return m_height; }

    // True when the handed-over rectangle belongs to this snapshot's worker.
    bool isMine(const sshhandler_tunnel &tunnel) const;
    // Takes the rectangle; false when it cannot be used (the desktop is too large to hold, say),
    // with the reason in error.
    bool add(const sshhandler_tunnel &tunnel, std::string *error);
    // True once every pixel has come at least once.
    bool complete() const { return m_width > 0 && m_height > 0 && m_missing == 0; }
    // Writes the PNG file and closes the connection. False with the reason in error.
    bool finish(std::string *error);

private:
    VncSnapshot(const sshhandler_service *service, std::string file, UniqueFd connection, uint16_t clientPort);

    const sshhandler_service *m_service;
    std::string m_file;
    UniqueFd m_connection;
    uint16_t m_clientPort;
    int m_width = 0;
    int m_height = 0;
    std::vector<uint32_t> m_pixels;
    std::vector<uint8_t> m_covered; // one byte per pixel
    size_t m_missing = 0;
};

} // namespace cli
