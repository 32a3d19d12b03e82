// Logging: one line per call, written with a single append so lines of several threads never
// interleave. The file is opened and closed for every line, so the log is complete up to the
// last line even when the process ends abruptly.
#include "common/runtime/runtime.h"
#include "common/util/unique_fd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gateway and proxy texts reach the log: a line break would forge a line, a terminal escape
// would act on whoever reads the log with cat or tail. Control bytes, DEL and "\" (so the form
// stays unambiguous) become \xNN; other bytes, UTF-8 included, stay.
void append_escaped(std::string &line, const char *text, size_t length) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7f && c != '\\') {
            line.push_back(static_cast<char>(c));
        } else {
            line.append("\\x");
            line.push_back(hex[c >> 4]);
            line.push_back(hex[c & 0xf]);
        }
    }
}

} // namespace

int sshhandler_log_open(const char *path) {
    if (!path)
        return -1;
    UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
        return -1;
    return fd.release();
}

int sshhandler_loglevel() {
    auto *start = sshhandler_start_data.load(std::memory_order_acquire);
    return start ? start->loglevel : 0;
}

void sshhandler_log(const char *format, ...) {
    auto *start = sshhandler_start_data.load(std::memory_order_acquire);
    if (!start || !format)
        return;
    if (!start->logfile && !start->log_function)
        return;

    va_list args;
    va_start(args, format);
    char *text = nullptr;
    int len = sshhandler_vasprintf(&text, format, args);
    va_end(args);
    if (len < 0)
        return;

    std::string line = "thread " + std::to_string(static_cast<uint32_t>(sshhandler_thread_self())) + " - ";
    append_escaped(line, text, static_cast<size_t>(len));
    free(text);

    if (start->logfile) {
        UniqueFd fd(sshhandler_log_open(start->logfile));
        if (!fd)
            return;
        line.push_back('\n');
        ssize_t ignored = write(fd.get(), line.data(), line.size());
        (void)ignored;
    } else {
        start->log_function(line.c_str());
    }
}

void sshhandler_log_called(const char *name) {
    sshhandler_log("%s called", name);
}
