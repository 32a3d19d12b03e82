#pragma once
// Runtime pieces that only backend code uses.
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

// The management thread's record.
extern sshhandler_thread_struct sshhandler_mgt_thread;

// The body of the management thread (argument: the start data).
void *sshhandler_mgt_thread_start(void *start_data);
