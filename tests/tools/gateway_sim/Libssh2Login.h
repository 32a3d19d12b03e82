#pragma once
// libssh2 as a test client of gateway-sim: library set-up, a session owner, and the token
// prompt answered the way the Pelmora backend answers it.
#include "tools/gateway-sim/Token.h"

#include <cstring>
#include <libssh2.h>
#include <memory>
#include <string>

namespace gwtest {

struct Libssh2Init {
    Libssh2Init() { libssh2_init(0); }
    ~Libssh2Init() { libssh2_exit(); }
};

struct SessionFree {
    void operator()(LIBSSH2_SESSION *s) const {
        libssh2_session_set_blocking(s, 1); // a test may leave it non-blocking
        libssh2_session_disconnect(s, "done");
        libssh2_session_free(s);
    }
};
using SessionPtr = std::unique_ptr<LIBSSH2_SESSION, SessionFree>;

// The keyboard-interactive responder: the code between the first colon and the line end, then
// the demo token's response to it.
inline void answerTokenPrompt(const char *, int, const char *, int, int count,
                              const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts,
                              LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **) {
    if (count != 1)
        return;
    std::string prompt(reinterpret_cast<const char *>(prompts[0].text), prompts[0].length);
    size_t colon = prompt.find(':');
    size_t end = prompt.find_first_of("\r\n", colon);
    if (colon == std::string::npos || end == std::string::npos ||
        prompt.find("Kormila Response:", end) == std::string::npos)
        return;
    std::string response = gwsim::demoTokenResponse(prompt.substr(colon + 1, end - colon - 1), "pelmora-demo");
    responses[0].text = strdup(response.c_str());
    responses[0].length = static_cast<unsigned>(response.size());
}

} // namespace gwtest
