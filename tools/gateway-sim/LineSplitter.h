#pragma once
// Splits the client's management channel data into lines. CR and LF both end a line, so CR LF
// and runs of line ends yield no empty lines. A line longer than kMaxLine is an error: the
// splitter stops, so memory stays bounded whatever the client sends.
#include <cstddef>
#include <functional>
#include <string>

namespace gwsim {

class LineSplitter {
public:
    static constexpr size_t kMaxLine = 64 * 1024;

    // Calls onLine for every complete line in data, in order. Returns false once a line was too
    // long; from then on nothing more is taken.
    bool feed(const char *data, size_t len, const std::function<void(const std::string &)> &onLine);

private:
    std::string m_partial;
    bool m_failed = false;
};

} // namespace gwsim
