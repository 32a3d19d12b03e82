#pragma once
// The user's saved settings over the administrator's resconf. When the bundle is not writable,
// "save data" goes to a file of the user's own; at start-up only what the connect window lets the
// user change is taken from it, so everything else (the gateway's pinned key, the rows shown, a
// new package's settings) still comes from the administrator's file.
#include "clients/core/connect_layout.h"
#include "clients/core/resconf.h"

// The setting a row of the connect window edits.
char *resconf_settings_struct::*connect_row_setting(ConnectRowId id);

// Lays the user's record over the administrator's, by the administrator's show flags: the text of
// every row shown (the proxy rows when show_proxy_settings is on; passwords never come from a file),
// taken as the user saved it, none included; save_data when its box is shown, save_password when
// its box is shown.
void resconf_overlay_user_settings(resconf_settings_struct &admin, const resconf_settings_struct &user);

// Loads the administrator's file at path into the global record like resconf_load, with the
// user's file (when userPath is given and the file is there) laid over it before the passwords
// are recalled. 1 on success; 0 with the global untouched when the administrator's file cannot be
// read. A user's file that cannot be read is passed over.
int resconf_load_layered(const char *path, const char *userPath);
