#include "clients/core/layout/connect_layout.h"

#include <algorithm>

namespace {

constexpr double rowHeight = 27;
constexpr double proxyBlockHeight = 4 * rowHeight;
constexpr double buttonAreaHeight = 35; // the connect button and the margin above it
constexpr double minimumWidth = 300;
constexpr double checkBoxY = 35, checkBoxWidth = 150;
constexpr double buttonWidth = 160, buttonHeight = 30;

bool isProxyRow(ConnectRowId id) {
    return id >= ConnectRowId::proxy_server;
}

} // namespace

const std::vector<ConnectRowSpec> &connect_row_specs() {
    static const std::vector<ConnectRowSpec> specs = {
        {ConnectRowId::username, "username", "username", false},
        {ConnectRowId::servername, "servername", "server", false},
        {ConnectRowId::serverport, "serverport", "port", false},
        {ConnectRowId::domain, "domain", "domain", false},
        {ConnectRowId::password, "password", "password", true},
        {ConnectRowId::auth, "auth", "auth type", false},
        {ConnectRowId::auth_data, "auth_data", "auth data", false},
        {ConnectRowId::proxy_server, "proxy_server", "proxy server", false},
        {ConnectRowId::proxy_port, "proxy_port", "proxy port", false},
        {ConnectRowId::proxy_user, "proxy_user", "proxy username", false},
        {ConnectRowId::proxy_pass, "proxy_pass", "proxy password", true},
    };
    return specs;
}

bool connect_row_shown(const resconf_settings_struct &s, ConnectRowId id, bool systemProxyFound) {
    switch (id) {
    case ConnectRowId::username:
        return s.show_username_box;
    case ConnectRowId::servername:
        return s.show_servername_box;
    case ConnectRowId::serverport:
        return s.show_serverport_box;
    case ConnectRowId::domain:
        return s.show_domain_box;
    case ConnectRowId::password:
        return s.show_password_box;
    case ConnectRowId::auth:
        return s.show_auth_radio;
    case ConnectRowId::auth_data:
        return s.show_auth_data;
    default:
        return isProxyRow(id) && (s.show_proxy_settings || systemProxyFound);
    }
}

ConnectLayout layout_connect_window(const resconf_settings_struct &s, bool systemProxyFound, std::optional<Size> logo) {
    ConnectLayout out;
    double rows = 0;
    for (const auto &spec : connect_row_specs())
        if (connect_row_shown(s, spec.id, systemProxyFound) && !isProxyRow(spec.id))
            rows += rowHeight;
    if (connect_row_shown(s, ConnectRowId::proxy_server, systemProxyFound))
        rows += proxyBlockHeight;
    bool checkBoxes = s.show_save_data_check || s.show_save_password_check;
    if (checkBoxes)
        rows += rowHeight;

    double logoHeight = logo ? logo->height : 0;
    double width = logo ? std::max(minimumWidth, logo->width) : minimumWidth;
    double height = logoHeight + buttonAreaHeight + rows;
    out.window = {width, height};
    if (logo)
        out.logo = Rect{(width - logo->width) / 2, height - logo->height, logo->width, logo->height};

    int k = 0;
    for (const auto &spec : connect_row_specs()) {
        if (!connect_row_shown(s, spec.id, systemProxyFound))
            continue;
        double y = height - logoHeight - rowHeight * ++k;
        out.rows.push_back({spec, Rect{10, y, 130, 22}, Rect{140, y, 150, 22}});
    }

    if (s.show_save_data_check && s.show_save_password_check) {
        out.saveData = Rect{30, checkBoxY, checkBoxWidth, rowHeight};
        out.savePassword = Rect{140, checkBoxY, checkBoxWidth, rowHeight};
    } else if (s.show_save_data_check) {
        out.saveData = Rect{140, checkBoxY, checkBoxWidth, rowHeight};
    } else if (s.show_save_password_check) {
        out.savePassword = Rect{140, checkBoxY, checkBoxWidth, rowHeight};
    }
    out.connect = Rect{(width - buttonWidth) / 2, 0, buttonWidth, buttonHeight};
    return out;
}
