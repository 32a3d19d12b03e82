#pragma once
// What the connect window does with the passwords of the settings when it saves them: remember
// them in the credential store, or forget every saved one.
#include "clients/core/config/resconf.h"
#include "clients/core/user/credential_store.h"

// Saves pass and proxy_pass where set and removes the saved one where unset.
void resconf_remember_passwords(const resconf_settings_struct &record);
// Removes every password this application saved, for any gateway and user: with "save password"
// off nothing of an earlier choice stays behind.
void resconf_forget_passwords();
