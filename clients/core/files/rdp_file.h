#pragma once
// The connection file of the remote-desktop client: an XML property list, LF line ends, no
// indentation, built from the service's rdp_ parameters and pointing at 127.0.0.1 and the
// service's local port.
#include "common/sshhandler.h"

#include <string>

// The file's exact bytes; "" when a parameter's value is not one line of text (file_text.h), whose
// name then goes to refusedField ("" there otherwise).
std::string rdp_file_contents(const sshhandler_service *service, std::string *refusedField = nullptr);

// Replaces the file at path by a fresh one (mode 0600, never written through a symbolic link) with
// rdp_file_contents. 0, or -1 when it could not be written or was refused (refusedField names the
// parameter then; nothing is written).
int rdp_write_file(const std::string &path, const sshhandler_service *service, std::string *refusedField = nullptr);
