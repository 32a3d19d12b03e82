#include "clients/core/config/user_settings.h"

#include "clients/core/user/credentials.h"

#include <map>
#include <set>
#include <utility>

namespace {

using R = resconf_settings_struct;

// The setting a row edits and the name of its entry in the file.
const std::map<ConnectRowId, std::pair<char * R::*, const char *>> &rowSettings() {
    static const std::map<ConnectRowId, std::pair<char * R::*, const char *>> settings = {
        {ConnectRowId::username, {&R::user, "user"}},
        {ConnectRowId::servername, {&R::host, "host"}},
        {ConnectRowId::serverport, {&R::port, "port"}},
        {ConnectRowId::domain, {&R::domain, "domain"}},
        {ConnectRowId::password, {&R::pass, "pass"}},
        {ConnectRowId::auth, {&R::auth, "auth"}},
        {ConnectRowId::auth_data, {&R::key, "key"}},
        {ConnectRowId::proxy_server, {&R::proxy_server, "proxy_server"}},
        {ConnectRowId::proxy_port, {&R::proxy_port, "proxy_port"}},
        {ConnectRowId::proxy_user, {&R::proxy_user, "proxy_user"}},
        {ConnectRowId::proxy_pass, {&R::proxy_pass, "proxy_pass"}},
    };
    return settings;
}

} // namespace

char *resconf_settings_struct::*connect_row_setting(ConnectRowId id) {
    return rowSettings().at(id).first;
}

std::set<std::string> resconf_user_entry_names(const resconf_settings_struct &admin) {
    std::set<std::string> names;
    // Without the window nothing of the user's is shown, so nothing of it may change the run.
    if (!admin.show_connect_wnd)
        return names;
    for (const auto &spec : connect_row_specs())
        if (!spec.secure && connect_row_shown(admin, spec.id, false))
            names.insert(rowSettings().at(spec.id).second);
    if (admin.show_save_data_check)
        names.insert("save_data");
    if (admin.show_save_password_check)
        names.insert("save_password");
    return names;
}

void resconf_overlay_user_settings(resconf_settings_struct &admin, const std::vector<resconf_entry> &user) {
    const std::set<std::string> allowed = resconf_user_entry_names(admin);
    for (const auto &entry : user)
        if (allowed.count(entry.name))
            resconf_apply_entry(admin, entry);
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
        resconf_scramble(resconf_key(), RESCONF_KEY_LENGTH, userImage.data(), userImage.size());
        resconf_overlay_user_settings(*record, resconf_parse_entries(userImage.data(), userImage.size()));
    }
    resconf_recall_passwords(*record);
    resconf_free_record(resconf_settings);
    resconf_settings = record;
    return 1;
}
