#include "clients/core/launch/launch_plan.h"

#include "clients/core/files/safe_name.h"

#include <cstring>
#include <initializer_list>

namespace {

bool typeIsOneOf(const char *type, std::initializer_list<const char *> names) {
    for (const char *name : names)
        if (std::strcmp(type, name) == 0)
            return true;
    return false;
}

} // namespace

Launcher launcherForType(const char *type) {
    if (!type)
        return Launcher::None;
    if (typeIsOneOf(type, {"http", "https", "WEB", "WWW"}))
        return Launcher::Web;
    if (typeIsOneOf(type, {"rdp", "RDP"}))
        return Launcher::Rdp;
    if (typeIsOneOf(type, {"ica", "ICA"}))
        return Launcher::Ica;
    if (typeIsOneOf(type, {"vnc", "VNC"}))
        return Launcher::Vnc;
    return Launcher::None;
}

std::string clientProgramPath(const std::string &resourceDir, const ClientProgram &client) {
    return resourceDir + "/" + client.relativePath;
}

std::string serviceFilePath(const std::string &resourceDir, const char *serviceName, const char *extension) {
    return resourceDir + "/" + safeFileName(serviceName ? serviceName : "") + "." + extension;
}

bool isPlainArgument(const std::string &argument) {
    return !argument.empty() && argument[0] != '-';
}

std::optional<Argv> clientArgv(const std::string &program, const std::string &file) {
    if (!isPlainArgument(file))
        return std::nullopt;
    return Argv{program, file};
}

std::optional<Argv> openArgv(const std::string &address) {
    if (!isPlainArgument(address))
        return std::nullopt;
    return Argv{OPEN_COMMAND, address};
}
