/*
 * Merges two configuration files into the global record. The administrator's file makes the base,
 * the user's file is parsed into a temporary record, and chosen texts are copied across through
 * the member pointers that tie window rows to settings. The global is replaced only as the last
 * step.
 */
#include "clients/core/user_settings.h"

#include "clients/core/credentials.h"

#include <map>

char *resconf_settings_struct::*connect_row_setting(ConnectRowId id) {
    using R = resconf_settings_struct;
    static const std::map<ConnectRowId, char *R::*> settings = {
        {ConnectRowId::username, &R::user},         {ConnectRowId::servername, &R::host},
        {ConnectRowId::serverport, &R::port},       {ConnectRowId::domain, &R::domain},
        {ConnectRowId::password, &R::pass},         {ConnectRowId::auth, &R::auth},
        {ConnectRowId::auth_data, &R::key},         {ConnectRowId::proxy_server, &R::proxy_server},
        {ConnectRowId::proxy_port, &R::proxy_port}, {ConnectRowId::proxy_user, &R::proxy_user},
        {ConnectRowId::proxy_pass, &R::proxy_pass},
    };
    // at throws for a row without an entry, so a new ConnectRowId that has a setting must be added
    // to the map.
    return settings.at(id);
}

void resconf_overlay_user_settings(resconf_settings_struct &admin, const resconf_settings_struct &user) {
    for (const auto &spec : connect_row_specs()) {
        // Visibility is asked of the administrator's record alone; show flags in the user's file
        // have no effect.
        if (spec.secure || !connect_row_shown(admin, spec.id, false))
            continue;
        char *resconf_settings_struct::*setting = connect_row_setting(spec.id);
        // A text the user's record lacks clears the administrator's value rather than letting it
        // show through.
        resconf_replace_text(admin.*setting, user.*setting);
    }
    if (admin.show_save_data_check)
        admin.save_data = user.save_data;
    if (admin.show_save_password_check)
        admin.save_password = user.save_password;
}

int resconf_load_layered(const char *path, const char *userPath) {
    std::vector<unsigned char> image;
    if (!path || resconf_read_image(path, image) != 1)
        return 0;
    resconf_settings_struct *record = resconf_record_from_image(std::move(image));
    if (!record)
        return 0;
    std::vector<unsigned char> userImage;
    if (userPath && *userPath && resconf_read_image(userPath, userImage) == 1) {
        if (resconf_settings_struct *user = resconf_record_from_image(std::move(userImage))) {
            resconf_overlay_user_settings(*record, *user);
            resconf_free_record(user);
        }
    }
    resconf_recall_passwords(*record);
    // Every failure has returned before this point. Start data made by create_start_data borrows
    // texts from the old record, so no backend may still be using them when it is freed.
    resconf_free_record(resconf_settings);
    resconf_settings = record;
    return 1;
}
