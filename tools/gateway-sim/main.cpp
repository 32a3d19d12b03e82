// gateway-sim: see tools/gateway-sim/README.md for the command line.
#include "tools/gateway-sim/HostKeys.h"
#include "tools/gateway-sim/Options.h"
#include "tools/gateway-sim/Server.h"
#include "tools/gateway-sim/Token.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <libssh/libssh.h>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage:\n"
    "  gateway-sim serve --services FILE [--port N] [options]   run the gateway (see README.md)\n"
    "  gateway-sim token CODE [--secret S]                      print the demo token's response\n"
    "  gateway-sim keygen --out FILE [--type ed25519|ecdsa|rsa]  write a host key (and FILE.pub)\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

int tokenCommand(const std::vector<std::string> &args) {
    if (args.empty())
        return usage();
    std::string secret = "pelmora-demo";
    if (const char *env = std::getenv("GATEWAY_SIM_SECRET"); env && *env)
        secret = env;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--secret" && i + 1 < args.size() && !args[i + 1].empty())
            secret = args[++i];
        else
            return usage();
    }
    if (!gwsim::isValidFlickerCode(args[0])) {
        fprintf(stderr, "gateway-sim: not a flicker code (hexadecimal pairs 00 to 3F): %s\n", args[0].c_str());
        return 2;
    }
    printf("%s\n", gwsim::demoTokenResponse(args[0], secret).c_str());
    return 0;
}

int keygenCommand(const std::vector<std::string> &args) {
    std::string out;
    gwsim::KeyType type = gwsim::KeyType::Ed25519;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--out" && i + 1 < args.size()) {
            out = args[++i];
        } else if (args[i] == "--type" && i + 1 < args.size()) {
            auto t = gwsim::parseKeyType(args[++i]);
            if (!t)
                return usage();
            type = *t;
        } else {
            return usage();
        }
    }
    if (out.empty())
        return usage();
    std::string error;
    gwsim::KeyPtr key = gwsim::generateHostKey(type, error);
    if (!key || !gwsim::saveHostKey(key.get(), out, error)) {
        fprintf(stderr, "gateway-sim: %s\n", error.c_str());
        return 1;
    }
    printf("%s\n", gwsim::md5Fingerprint(key.get()).c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    signal(SIGPIPE, SIG_IGN);
    if (ssh_init() != SSH_OK) {
        fputs("gateway-sim: cannot initialise libssh\n", stderr);
        return 1;
    }
    int status = 2;
    if (command == "serve") {
        std::string error;
        auto options = gwsim::parseServeOptions(args, error);
        if (!options) {
            fprintf(stderr, "gateway-sim: %s\n", error.c_str());
            status = 2;
        } else {
            status = gwsim::serve(*options);
        }
    } else if (command == "token") {
        status = tokenCommand(args);
    } else if (command == "keygen") {
        status = keygenCommand(args);
    } else {
        status = usage();
    }
    ssh_finalize();
    return status;
}
