#pragma once
// The start data of one backend run, built from the configuration record.
#include "common/sshhandler.h"

// A new record with the backend's defaults, filled from resconf_settings: loglevel, hostkey_hash,
// auth_type, user, domain, host, port, and the proxy fields only when proxy_default_on is set.
// The texts are the settings' own (they must stay alive and unchanged while the backend runs);
// logfile (user_state::logFilePath()) and version are copies the record owns. password and reserved1
// stay unset; callback is left for the caller. None when memory is short.
sshhandler_start_data_struct *create_start_data();

// Releases a record made by create_start_data (its own copies, not the settings' texts). Only
// once the backend that used it has ended.
void free_start_data(sshhandler_start_data_struct *start_data);
