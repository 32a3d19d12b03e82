#pragma once
// One-time passwords issued on management channels. Each logs in exactly one separate session of
// the user it was issued for. Thread-safe: sessions run on threads of their own.
#include <mutex>
#include <string>
#include <vector>

namespace gwsim {

class OtpStore {
public:
    std::string issue(const std::string &user);

    // True, and the password is gone, when it was issued for this user and not used yet.
    bool consume(const std::string &otp, const std::string &user);

private:
    struct Entry {
        std::string otp;
        std::string user;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

} // namespace gwsim
