/*
 * Keeps the passwords not yet used in one vector behind a mutex; issue appends to it, and consume
 * removes the first match.
 */
#include "tools/gateway-sim/OtpStore.h"

#include "tools/gateway-sim/Token.h"

#include <cstring>

namespace gwsim {

std::string OtpStore::issue(const std::string &user) {
    std::string otp = randomOneTimePassword();
    std::lock_guard lock(m_mutex);
    m_entries.push_back({otp, user});
    return otp;
}

bool OtpStore::consume(const std::string &otp, const std::string &user) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        // Both must match: a right password from the wrong user stays stored for its owner.
        if (secretsEqual(it->otp, otp) && it->user == user) {
            explicit_bzero(it->otp.data(), it->otp.size());
            m_entries.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace gwsim
