#pragma once
// sshhandler_runtime: what every backend library builds on, and front ends do not use: messages
// to the user interface, threads and their cooperative stop, logging helpers, per-thread last
// errors, descriptor owners for shared poll entries, the management loop's wake-up, and the
// service list's own operations. The records themselves are in common/sshhandler.h.
#include "common/sshhandler.h"
#include "common/unique_fd.h"

// Records an error on a tunnel (its last_error_code and last_error_text); logged at level 2.
void sshhandler_tun_set_last_error(sshhandler_tunnel *tunnel, int32_t code, const char *format, ...)
    SSHHANDLER_PRINTF(3, 4);

// Called (from the posting thread) after sshhandler_command_set posted a command, so the
// management loop carries it out at once instead of at its next poll timeout. Async-safe.
extern std::atomic<void (*)()> sshhandler_command_posted_wake;

// Takes the descriptor out of a poll entry that threads share: from then on the caller owns it.
// Taking it out first means two closers never both close it.
UniqueFd sshhandler_take_fd(sshhandler_poll_entry &entry);
// Takes the entry's descriptor out and closes it, logging "closesocket %d" at level 1; shuts the
// socket down in both directions first when asked. An empty entry is left alone.
void sshhandler_close_entry(sshhandler_poll_entry &entry, bool shutdown_first);

// Wakes the management loop from its poll at once; safe from any thread. The loop watches
// sshhandler_mgt_wake_fd() (an eventfd that lives as long as the process) and drains it.
void sshhandler_mgt_loop_wake();
int sshhandler_mgt_wake_fd();

// The management thread's record.
extern sshhandler_thread_struct sshhandler_mgt_thread;

// The body of the management thread (argument: the start data).
void *sshhandler_mgt_thread_start(void *start_data);
