#pragma once
// A scripted RFB server on 127.0.0.1 for what a real VNC server cannot be made to send, and a
// harness that runs the client steps against servers on backend threads while consuming every
// rectangle handed over through the command block, as the user interface would.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/tcp.h"

namespace vnctest {

using Bytes = std::string;

// What the server sends, in protocol order; it reads the client's answers in between.
struct ServerScript {
    Bytes version = "RFB 003.008\n";
    Bytes securityTypes = Bytes(1, '\x02');
    std::array<uint8_t, 16> challenge{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    uint32_t securityResult = 0;
    uint16_t width = 64;
    uint16_t height = 48;
    Bytes name = "fixture";
    std::optional<uint32_t> announcedNameLength; // sent instead of name.size() when set
    Bytes afterHandshake;                        // server messages once the client has asked for the full update
    Bytes flood;                                 // then sent again and again until the client leaves
    size_t awaitAfterScript = 0;                 // bytes to receive from the client before ending
    bool silentAfterGreeting = false;            // keep the connection open but send nothing after the greeting
};

// Server messages.
Bytes framebufferUpdate(const std::vector<Bytes> &rectangles);
// One raw rectangle: header and width * height * 4 bytes of fill (pixelBytes overrides the count).
Bytes rectangle(uint16_t x, uint16_t y, uint16_t width, uint16_t height, int32_t encoding, uint8_t fill,
                std::optional<size_t> pixelBytes = std::nullopt);
Bytes bell();
Bytes serverCutText(const Bytes &text);

// Serves one connection with the script, then ends its side and waits for the client to leave.
class ScriptedRfbServer {
public:
    explicit ScriptedRfbServer(ServerScript script);
    ~ScriptedRfbServer();
    uint16_t port() const;
    // Everything the client sent, once the connection is over (waits up to 30 s).
    Bytes received();
    // What the client has sent so far.
    Bytes receivedSoFar();

    struct State; // shared with the connection's thread

private:
    std::shared_ptr<State> m_state;
    std::unique_ptr<testsupport::TcpServer> m_server;
};

struct HandedRect {
    uint16_t x = 0, y = 0, width = 0, height = 0;
    int32_t encoding = 0;
    Bytes pixels;
    bool operator==(const HandedRect &) const = default;
};
std::ostream &operator<<(std::ostream &out, const HandedRect &rect);

struct ClientOutcome {
    int32_t code = -1; // the tunnel's last error
    std::string text;
    std::vector<HandedRect> rects;
    uint16_t width = 0, height = 0; // from ServerInit
    Bytes name;
};

struct ClientSpec {
    ClientSpec(uint16_t port_, std::optional<std::string> vncPass_,
               std::function<bool(const ClientOutcome &)> enough_ = {})
        : port(port_), vncPass(std::move(vncPass_)), enough(std::move(enough_)) {}
    uint16_t port = 0;
    std::optional<std::string> vncPass;
    // Asked after every hand-over; true stops the worker (a real server sends no more unasked).
    std::function<bool(const ClientOutcome &)> enough;
};

// True when the rectangles together cover every pixel of a width x height framebuffer.
bool coversFramebuffer(const std::vector<HandedRect> &rects, uint16_t width, uint16_t height);

// Runs the RFB client against each server at once; returns when every worker has ended.
// messages receives the types of all messages sent to the user interface.
std::vector<ClientOutcome> runRfbClients(const std::vector<ClientSpec> &clients, std::vector<uint32_t> &messages);
ClientOutcome runRfbClient(const ClientSpec &client, std::vector<uint32_t> &messages);

// A service entry in the gateway's length-prefixed format.
std::string serviceEntry(const std::vector<std::pair<std::string, std::string>> &parameters);

} // namespace vnctest
