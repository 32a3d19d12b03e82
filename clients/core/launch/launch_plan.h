#pragma once
// Which launcher a service type selects, where the shipped client programs live in the resource
// folder, and the argument lists of the programs started. Programs are always started with an
// argument list, never through a shell.
#include <optional>
#include <string>
#include <vector>

enum class Launcher { None, Web, Rdp, Ica, Vnc };

// By exact type (letter case matters): "http", "https", "WEB", "WWW"; "rdp", "RDP"; "ica", "ICA";
// "vnc", "VNC"; anything else (none included) selects no launcher.
Launcher launcherForType(const char *type);

// A client program that an administrator ships inside the resource folder.
struct ClientProgram {
    const char *title;        // how the user knows it
    const char *relativePath; // below the resource folder
};

inline constexpr ClientProgram RDP_CLIENT{"Remote Desktop Connection",
                                          "Remote Desktop Connection.app/Contents/MacOS/Remote Desktop Connection"};
inline constexpr ClientProgram ICA_CLIENT{"Citrix online plug-in",
                                          "Citrix online plug-in.app/Contents/MacOS/Citrix online plug-in"};

// The system's open command.
inline constexpr const char *OPEN_COMMAND = "xdg-open";

std::string clientProgramPath(const std::string &resourceDir, const ClientProgram &client);

// The file handed to a client: resource folder "/" the service's name made safe "." extension.
std::string serviceFilePath(const std::string &resourceDir, const char *serviceName, const char *extension);

using Argv = std::vector<std::string>;

// False for an argument that a program would read as an option (or an empty one).
bool isPlainArgument(const std::string &argument);

// {program, file}: the client with the file as its only argument; none when the file's path
// would be read as an option.
std::optional<Argv> clientArgv(const std::string &program, const std::string &file);

// {"xdg-open", address}; none when the address would be read as an option.
std::optional<Argv> openArgv(const std::string &address);
