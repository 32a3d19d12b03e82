#pragma once
// What the desktop application does with each backend message (no widgets involved).
#include <cstdint>
#include <string>

enum class DispatchEffect {
    back_to_connect, // alert, then close every window and open a fresh connect window
    alert_only,      // alert; the session and its windows stay
    bind_failed,     // alert titled with the service's name (bind_failed_title); the session and its windows stay
    auth_window,     // open the authentication window on the challenge in the command block
    tunnel_window,   // open the service window
    exit_program,    // alert, close every window, exit with status 0
    vnc_ready,       // information only: logged
    vnc_rect,        // the VNC view takes the rectangle waiting in the command block and releases it
    vnc_ended,       // the VNC view of the worker says why it ended and closes
    vnc_cut_text,    // the VNC server's clipboard text becomes the desktop's
    connect_step,    // information only: the connecting window shows the step
    unknown          // system log and an alert "internal error, unknown message from backend: "
};

struct DispatchRule {
    DispatchEffect effect;
    const char *title; // the alert's title; none without alert
};

DispatchRule dispatch_rule_for(uint32_t type);

// The authentication window's type for the configured auth keyword: "kormila" 0, "key" 2,
// anything else (none included) 1. Compared exactly.
int auth_window_type(const char *auth);

// "(type) text", or "(type)" without text; at most 10239 characters (longer lines are cut).
std::string unknown_message_line(uint32_t type, const char *text);

inline constexpr const char *UNKNOWN_MESSAGE_TITLE = "internal error, unknown message from backend: ";

// The title of a 401 alert: "could not bind port for tunnel " and the service's name (the
// message's data), or "could not bind port" without one. data_len counts the name's terminating
// zero; a name without it is not used.
std::string bind_failed_title(const unsigned char *data, uint32_t data_len);
