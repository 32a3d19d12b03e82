#pragma once
// The client side of RFB 3.7 with VNC authentication, run by a VNC worker after its channel is
// open. Each step records its failure on the tunnel (code 801 unless noted) with
// sshhandler_tun_set_last_error; the worker then takes its failure ending.
#include "common/rfb/vnc_stream.h"
#include "common/sshhandler.h"

#include <array>
#include <cstddef>
#include <string>

// Longest desktop name accepted from a server; a longer one ends the handshake.
inline constexpr uint32_t SSHHANDLER_VNC_MAX_NAME = 1u << 20; // bytes

// Largest framebuffer side accepted from ServerInit: what a view may have to allocate is bounded
// by it (at most 16384 * 16384 * 4 bytes), and every rectangle must lie inside the framebuffer.
inline constexpr uint16_t SSHHANDLER_VNC_MAX_SIDE = 16384; // pixels

inline constexpr size_t SSHHANDLER_VNC_UPDATE_REQUEST_SIZE = 10; // bytes

// Allocates vnc_client_init, vnc_server_init and vnc_rect on the tunnel. 0 or -1.
int sshhandler_vnc_alloc(sshhandler_tunnel *tunnel);
// True while the tunnel's rectangle waits in the command block for the consumer.
bool sshhandler_vnc_handed_over(const sshhandler_tunnel *tunnel);
// Frees what sshhandler_vnc_alloc and the steps allocated, unless a rectangle of this tunnel is
// still handed over (the consumer may be reading it; the record's release takes it then).
void sshhandler_vnc_release(sshhandler_tunnel *tunnel);

// Where the password of a viewer of our own comes from (a relayed VNC service: the user types
// it). Not given, the handshake is a pre-authenticating worker's: VNC authentication only, with
// the service's vnc_pass.
class VncPasswordSource {
public:
    virtual ~VncPasswordSource() = default;
    // Called only when the server asks for VNC authentication. True with the password (at most 8
    // bytes) in password, which the caller wipes; false when none is given.
    virtual bool ask(std::string &password) const = 0;
};

// Handshake steps: 1, or 0 after recording the failure.
int sshhandler_vnc_greeting(sshhandler_tunnel *tunnel, VncStream &stream);
// With a password source, security type 1 (none) is taken when the server offers it.
int sshhandler_vnc_authenticate(sshhandler_tunnel *tunnel, VncStream &stream, const VncPasswordSource *asked = nullptr);
int sshhandler_vnc_client_init(sshhandler_tunnel *tunnel, VncStream &stream);
// SetPixelFormat for 32-bit true colour: 1 when all of it was written, else 0 (nothing recorded).
int sshhandler_vnc_set_pixel_format(VncStream &stream);
// The bytes of a FramebufferUpdateRequest.
std::array<unsigned char, SSHHANDLER_VNC_UPDATE_REQUEST_SIZE>
sshhandler_vnc_update_request_bytes(int incremental, uint16_t x, uint16_t y, uint16_t width, uint16_t height);
// FramebufferUpdateRequest: 1 when all of it was written, else 0.
int sshhandler_vnc_update_request(VncStream &stream, int incremental, uint16_t x, uint16_t y, uint16_t width,
                                  uint16_t height);
// Reads one framebuffer update after its type byte, decodes every rectangle through
// tunnel->vnc_decoder (set by sshhandler_vnc_run) and hands it over through the command block
// (message 805; common/rfb/vnc_decode.h says what a handed-over rectangle holds). 1, or 0 after recording the failure
// (nothing recorded when the thread was asked to stop). With size, the update's bytes (its type
// byte included) and the time they took to arrive, the consumer's time left out.
struct VncUpdateSize {
    uint64_t bytes = 0;
    uint64_t microseconds = 0;
};
int sshhandler_vnc_read_update(sshhandler_tunnel *tunnel, VncStream &stream, VncUpdateSize *size = nullptr);
// The message loop: reads server messages, asks for an incremental update of the whole
// framebuffer after every update, and ends when the local client that started the worker closes
// its connection. Sending never waits: bytes the channel cannot take yet wait while the loop
// goes on reading. Returns -1 when it ends, the reason recorded on the tunnel.
int sshhandler_vnc_loop(sshhandler_tunnel *tunnel, VncStream &stream);

// Everything after the connect phase: handshake, pixel format, the full update request, message
// 802 and the message loop. Returns -1 when the worker should take its failure ending (always,
// in the end).
int sshhandler_vnc_run(sshhandler_tunnel *tunnel, VncStream &stream, const VncPasswordSource *asked = nullptr);

// Message 806: tells the user interface why the RFB client ends (its last error), before the
// local client's connection closes, so a view can say it before it sees the close.
void sshhandler_vnc_send_ended(const sshhandler_tunnel *tunnel);
