#pragma once
// The command line of `gateway-sim serve`, turned into one configuration record.
#include "tools/gateway-sim/HostKeys.h"
#include "tools/gateway-sim/Script.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gwsim {

struct ServeOptions {
    uint16_t port = 0;
    std::string servicesFile;
    std::optional<std::string> user; // only this user may log in; any user when unset
    std::string hostkeyFile;         // empty: generate one of hostkeyType
    KeyType hostkeyType = KeyType::Ed25519;
    int protocol = 1000;
    std::string helloWord = "gateway-sim";
    std::string welcomeText = "gateway-sim ready";
    std::string lineEnd = "\r\n";
    std::string label = "Kormila Challenge";
    std::string code;                    // fixed flicker code; empty: a random one per prompt
    int codePairs = 12;                  // length of random codes
    std::string secret = "pelmora-demo"; // key of the demo token
    std::optional<std::string> response; // fixed response instead of the demo token
    bool allowAnyLoopback = false;
    int connectTimeoutMs = 5000;
    int loginTimeoutS = 600;
    int kexTimeoutS = 30;
    uint64_t rekeyBytes = 0; // renew the keys after this many bytes each way; 0: libssh's default

    // Fault injection.
    std::vector<ScriptStep> script; // replaces the management conversation when not empty
    bool silentAfterGreeting = false;
    int64_t dropAfterBytes = -1;
    std::vector<std::string> refuseServices;
    bool noKeyboardInteractive = false;
    bool acceptWithoutAuth = false;
    bool twoPrompts = false;
    int secondHostkeyAfter = -1; // connections after this many present a second host key
    bool noOtpAnswer = false;
    // A login fault: at this step (the method list, the prompt, the answer to it, the management
    // channel's open) the gateway stalls, cuts the connection (FIN or RST) or sends an SSH disconnect.
    enum class LoginStage { none, methods, prompt, result, channel } faultStage = LoginStage::none;
    enum class FaultKind { stall, fin, rst, disconnect } faultKind = FaultKind::stall;

    bool help = false; // --help/-h: print the usage of serve instead of serving
};

// Parses the arguments after "serve" (getopt_long: "--port 0" and "--port=0"). Returns none and
// sets error on a bad command line.
std::optional<ServeOptions> parseServeOptions(const std::vector<std::string> &args, std::string &error);

} // namespace gwsim
