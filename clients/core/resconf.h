#pragma once
// The configuration file `resconf`: a flat list of scrambled (name, type, value) entries that an
// administrator ships in the resource folder, parsed into the one `resconf_settings` record.
#include <cstdint>

struct resconf_settings_struct {
    char *user = nullptr;
    char *pass = nullptr;
    char *host = nullptr;
    char *port = nullptr;
    char *auth = nullptr;
    char *key = nullptr;
    char *domain = nullptr;
    char *hash = nullptr;
    char *proxy_server = nullptr;
    char *proxy_port = nullptr;
    char *proxy_user = nullptr;
    char *proxy_pass = nullptr;
    uint16_t proxy_default_on = 0;
    uint16_t show_connect_wnd = 0;
    uint16_t show_username_box = 0;
    uint16_t show_servername_box = 0;
    uint16_t show_serverport_box = 0;
    uint16_t show_domain_box = 0;
    uint16_t show_password_box = 0;
    uint16_t show_auth_radio = 0;
    uint16_t show_auth_data = 0;
    uint16_t show_proxy_settings = 0;
    uint16_t show_save_data_check = 1;
    uint16_t show_save_password_check = 0;
    uint16_t save_data = 1;
    uint16_t save_password = 0;
    uint16_t show_logo_bitmap = 0;
    uint16_t use_logo_transparency = 0;
    uint32_t loglevel = 0;
};

// The one record of the process; none until a load succeeded. Texts are owned (malloc/free).
extern resconf_settings_struct *resconf_settings;
