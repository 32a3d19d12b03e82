// Logging: one line per call, written with a single append so lines of several threads never
// interleave. The file is opened and closed for every line, so the log is complete up to the
// last line even when the process ends abruptly.
#include "common/runtime.h"
#include "common/unique_fd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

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
    line.append(text, static_cast<size_t>(len));
    free(text);

    if (start->logfile) {
        UniqueFd fd(open(start->logfile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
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
