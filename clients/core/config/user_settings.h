#pragma once
// The user's saved settings over the administrator's resconf. When the bundle is not writable,
// "save data" goes to a file of the user's own; at start-up only what the connect window lets the
// user change is taken from it, so everything else (the gateway's pinned key, the rows shown, a
// new package's settings) still comes from the administrator's file.
#include "clients/core/config/resconf.h"
#include "clients/core/layout/connect_layout.h"

#include <set>
#include <string>
#include <vector>

// The setting a row of the connect window edits.
char *resconf_settings_struct::*connect_row_setting(ConnectRowId id);

// The names of the entries a user's file may set over the administrator's, by the administrator's
// show flags: the text of every row the connect window shows (the proxy rows when
// show_proxy_settings is on; passwords never come from a file), save_data and save_password when
// their boxes are shown; nothing at all when show_connect_wnd is off.
std::set<std::string> resconf_user_entry_names(const resconf_settings_struct &admin);

// Lays the entries of the user's file over the administrator's record: only those named by
// resconf_user_entry_names, and only those the file holds, so a setting the administrator adds
// later (a proxy, say) reaches users who saved their data before.
void resconf_overlay_user_settings(resconf_settings_struct &admin, const std::vector<resconf_entry> &user);

// Loads the administrator's file at path into the global record like resconf_load, with the
// user's file (when userPath is given and the file is there) laid over it before the passwords
// are recalled. 1 on success; 0 with the global untouched when the administrator's file cannot be
// read. A user's file that cannot be read is passed over.
int resconf_load_layered(const char *path, const char *userPath);
