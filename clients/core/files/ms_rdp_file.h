#pragma once
// The Microsoft-format .rdp file that FreeRDP and Remmina read: "key:type:value" lines ending in
// CR LF, mapped from the same rdp_ parameters as the property list and pointing at 127.0.0.1 and
// the service's local port.
#include "common/sshhandler.h"

#include <string>

struct MsRdpFileOptions {
    // FreeRDP fails NLA when the domain comes from the file: it gets "/d:" on its command line.
    bool domainLine = true;
    // "password:s:" (FreeRDP's plain-text entry); the file is then private and short-lived.
    bool passwordLine = true;
};

// The file's exact bytes; "" when a parameter's value is not one line of text (file_text.h), whose
// name then goes to refusedField ("" there otherwise).
std::string msRdpFileContents(const sshhandler_service *service, const MsRdpFileOptions &options,
                              std::string *refusedField = nullptr);
