#pragma once
// The connect window's layout, computed from the show flags without any widget. Coordinates are
// points with the origin at the content's lower-left corner (see geometry.h).
#include "clients/core/config/resconf.h"
#include "clients/core/layout/geometry.h"

#include <optional>
#include <string>
#include <vector>

// The rows of the window, top to bottom.
enum class ConnectRowId {
    username,
    servername,
    serverport,
    domain,
    password,
    auth,
    auth_data,
    proxy_server,
    proxy_port,
    proxy_user,
    proxy_pass
};

struct ConnectRowSpec {
    ConnectRowId id;
    const char *name;  // the field's object name; the label's is name + "_label"
    const char *label; // the visible label text
    bool secure;       // a password field
};
// All eleven rows in window order.
const std::vector<ConnectRowSpec> &connect_row_specs();

struct ConnectRowLayout {
    ConnectRowSpec spec;
    Rect label;
    Rect field;
};

struct ConnectLayout {
    Size window;
    std::optional<Rect> logo;
    std::vector<ConnectRowLayout> rows; // only the rows shown
    std::optional<Rect> saveData;
    std::optional<Rect> savePassword;
    Rect connect;
};

// Which rows the settings show: each single row by its flag; the four proxy rows when
// show_proxy_settings is on or a system proxy was found.
bool connect_row_shown(const resconf_settings_struct &settings, ConnectRowId id, bool systemProxyFound);

// The layout for these settings; logo is the logo's size when one is shown (the caller decides
// that show_logo_bitmap is 1 and the image loads).
ConnectLayout layout_connect_window(const resconf_settings_struct &settings, bool systemProxyFound,
                                    std::optional<Size> logo);
