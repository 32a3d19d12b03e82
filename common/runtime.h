#pragma once
// Runtime pieces that only backend code uses.
#include "common/sshhandler.h"

// Records an error on a tunnel (its last_error_code and last_error_text); logged at level 2.
void sshhandler_tun_set_last_error(sshhandler_tunnel *tunnel, int32_t code, const char *format, ...)
    SSHHANDLER_PRINTF(3, 4);

// Called (from the posting thread) after sshhandler_command_set posted a command, so the
// management loop carries it out at once instead of at its next poll timeout. Async-safe.
extern std::atomic<void (*)()> sshhandler_command_posted_wake;

// The management thread's record.
extern sshhandler_thread_struct sshhandler_mgt_thread;

// The body of the management thread (argument: the start data).
void *sshhandler_mgt_thread_start(void *start_data);
