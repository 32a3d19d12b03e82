#pragma once
// Texts of backend messages that more than one step sends, kept together so that front ends and
// the steps say the same thing for the same event.

// 256: a step of the login waited for the gateway longer than the authentication timeout.
inline constexpr const char *SSHHANDLER_TEXT_GATEWAY_SILENT = "the gateway stopped answering";
// 200 during the login ("remote server disconnected (STEP/ERROR)"), 99999999 after it: the gateway
// ended the connection (end of file, reset, SSH disconnect).
inline constexpr const char *SSHHANDLER_TEXT_DISCONNECTED = "remote server disconnected";
// 200: the transport failed (a packet that did not pass its MAC, a broken link); nothing that came
// after it can be trusted.
inline constexpr const char *SSHHANDLER_TEXT_CONNECTION_BROKEN = "the connection was broken";
