#include "clients/core/config/start_data.h"

#include "clients/core/config/bundle.h"
#include "clients/core/config/resconf.h"
#include "clients/core/user/user_state.h"

#include <cstdlib>
#include <cstring>

sshhandler_start_data_struct *create_start_data() {
    sshhandler_start_data_struct *sd = sshhandler_start_data_init();
    if (!sd)
        return nullptr;
    sd->version = strdup(bundle::version().c_str());
    // Without a place to write, the backend runs without a log.
    if (std::string log = user_state::logFilePath(); !log.empty())
        sd->logfile = strdup(log.c_str());
    if (const resconf_settings_struct *s = resconf_settings) {
        sd->loglevel = static_cast<int32_t>(s->loglevel);
        if (s->keepalive_interval != 0)
            sd->keepalive_interval = static_cast<int32_t>(s->keepalive_interval);
        sd->hostkey_hash = s->hash;
        sd->auth_type = s->auth;
        sd->user = s->user;
        sd->domain = s->domain;
        sd->host = s->host;
        sd->port = s->port;
        if (s->proxy_default_on) {
            sd->proxy_host = s->proxy_server;
            sd->proxy_port = s->proxy_port;
            sd->proxy_user = s->proxy_user;
            sd->proxy_password = s->proxy_pass;
        }
    }
    return sd;
}

void free_start_data(sshhandler_start_data_struct *start_data) {
    if (!start_data)
        return;
    std::free(const_cast<char *>(start_data->version));
    std::free(const_cast<char *>(start_data->logfile));
    delete start_data;
}
