#pragma once
// The ICA file of the ICA client: INI style, CR LF line ends, built from the service's ica_
// parameters and the client's own credentials, pointing at 127.0.0.1 and the service's local port.
#include "common/sshhandler.h"

#include <string>

// The client's own credentials; each counts only when set.
struct IcaClientCredentials {
    const char *user = nullptr;
    const char *password = nullptr;
    const char *domain = nullptr;
};

// The credentials of the running backend's start data; all unset while no backend runs.
IcaClientCredentials ica_running_client_credentials();

// The file's exact bytes; empty when the service has no "ica_program" (then no file is written),
// and empty when a value is not one line of text (file_text.h) or the name cannot be a section of
// its own: refusedField then names the field ("name", a parameter, or the client's "user",
// "password" or "domain"), and is "" otherwise.
std::string ica_file_contents(const sshhandler_service *service, const IcaClientCredentials &client,
                              std::string *refusedField = nullptr);

// Writes ica_file_contents with the running backend's credentials to path (mode 0600, never
// through a symbolic link). 0, or -1 when it could not be written or was refused (refusedField
// names the field then; nothing is written). Without "ica_program" nothing is written and the
// result is 0.
int ica_write_file(const std::string &path, const sshhandler_service *service, std::string *refusedField = nullptr);
