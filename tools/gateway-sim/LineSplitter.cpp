/*
 * Cuts bytes that arrive in arbitrary pieces into lines, keeping an unfinished line in m_partial
 * from one call to the next.
 */
#include "tools/gateway-sim/LineSplitter.h"

namespace gwsim {

bool LineSplitter::feed(const char *data, size_t len, const std::function<void(const std::string &)> &onLine) {
    size_t pos = 0;
    while (!m_failed && pos < len) {
        size_t stop = pos;
        while (stop < len && data[stop] != '\n' && data[stop] != '\r')
            ++stop;
        const bool lineEnded = stop < len;
        size_t take = stop - pos;
        // Tested before the append, so m_partial stays within the limit; a line of exactly 65536
        // bytes still passes.
        if (m_partial.size() + take > kMaxLine) {
            m_failed = true;
            m_partial.clear();
            break;
        }
        m_partial.append(data + pos, take);
        pos += take;
        if (!lineEnded)
            break;
        ++pos; // the line end
        if (!m_partial.empty()) {
            std::string line;
            // The swap leaves m_partial empty for the next line before the callback runs.
            line.swap(m_partial);
            onLine(line);
        }
    }
    return !m_failed;
}

} // namespace gwsim
