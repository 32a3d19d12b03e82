#pragma once
// The password file of VNC viewers (vncpasswd's format): the first 8 bytes of the password, padded
// with zero bytes, DES-encrypted under the fixed key every vncpasswd uses. This only keeps the
// password from being read at a glance; the file's mode is what protects it.
#include <string>

// The file's 8 bytes.
std::string vncPasswdFileContents(const std::string &password);
