#pragma once
// sshhandler_runtime: what every backend library builds on, and front ends do not use: messages
// to the user interface, threads and their cooperative stop, logging helpers, per-thread last
// errors, descriptor owners for shared poll entries, the management loop's wake-up, and the
// service list's own operations. The records themselves are in common/sshhandler.h.
#include "common/sshhandler.h"
#include "common/util/unique_fd.h"

#include <functional>

// ---------------------------------------------------------------------------------------------
// The backend's own pieces of the records in common/sshhandler.h, which front ends do not use.

// Builds a record with copies of text and data; none when memory is short.
sshhandler_callback_passover_struct *sshhandler_callback_passover_new(uint32_t type, const char *text,
                                                                      uint32_t data_len, const void *data);

// Sends one message to the start data's callback on the calling thread; returns its result
// (-1 when no backend runs or the record could not be made). Text from outside the program is
// only ever an argument of "%s".
int sshhandler_callback(uint32_t type, const char *format, ...) SSHHANDLER_PRINTF(2, 3);
// The same for a message without text (257, 802, 805).
int sshhandler_callback_notext(uint32_t type);
// A message without text that carries a copy of data.
int sshhandler_callback_data(uint32_t type, uint32_t data_len, const void *data);
int sshhandler_callback_va(uint32_t type, uint32_t data_len, const void *data, const char *format, va_list args)
    SSHHANDLER_PRINTF(4, 0);

// Starts a detached thread that runs function(argument). The record's id is stored before the
// thread starts. Create and end a record's thread from one thread only. 0 or -1.
int sshhandler_create_thread(sshhandler_thread_struct *record, void *(*function)(void *), void *argument);
// Asks the record's thread to stop; a record without a live thread is left alone. 0 or -1.
int sshhandler_end_thread(sshhandler_thread_struct *record);
// Asks the thread to stop and waits up to timeout_ms for it to leave; true when it has ended
// (or never ran).
bool sshhandler_end_thread_wait(sshhandler_thread_struct *record, int timeout_ms);
// Waits up to timeout_ms for the thread to end by itself; true when it has ended (or never ran).
bool sshhandler_thread_wait(sshhandler_thread_struct *record, int timeout_ms);
// True while the record's thread runs.
bool sshhandler_thread_running(const sshhandler_thread_struct *record);

// The calling thread's id (stable for the thread's life; also for threads the backend did not start).
uint64_t sshhandler_thread_self();
// True when the calling thread has been asked to stop.
bool sshhandler_cancel_requested();
// Sleeps, waking at once on a stop request. False when a stop was requested.
bool sshhandler_sleep_ms(unsigned ms);
// A handle on a thread's own wake-up, for a wait that another thread ends (not a stop request).
using sshhandler_thread_waker = std::shared_ptr<sshhandler_thread_control>;
sshhandler_thread_waker sshhandler_thread_current_waker();
// Wakes the thread's sshhandler_wait_until, which then tests its condition again. Any thread.
void sshhandler_thread_wake(const sshhandler_thread_waker &waker);
// Waits until ready() holds (tested on every wake-up, under the thread's own lock: it must only
// read atomics), a stop is requested or timeout_ms pass (-1: no limit). True when ready() held.
bool sshhandler_wait_until(const std::function<bool()> &ready, int timeout_ms);
// poll(2) that also wakes at once on a stop request: then -1 with errno ECANCELED.
int sshhandler_poll(struct pollfd *fds, nfds_t count, int timeout_ms);

// Last error of the connection steps. Kept per thread: the thread that failed records it and
// reads it right afterwards, so two threads failing at once never see or free each other's text.
extern thread_local uint32_t sshhandler_last_error;
extern thread_local char *sshhandler_last_error_text;
void sshhandler_set_last_error(uint32_t code, const char *format, ...) SSHHANDLER_PRINTF(2, 3);

// Formatted allocation (malloc; release with free). Length, or -1 with *out none.
int sshhandler_asprintf(char **out, const char *format, ...) SSHHANDLER_PRINTF(2, 3);
int sshhandler_vasprintf(char **out, const char *format, va_list args) SSHHANDLER_PRINTF(2, 0);

// RFC 4648 base64 (malloc; release with free), or none when memory is short.
char *sshhandler_bin_to_base64(const unsigned char *bytes, size_t length);

// True when the last socket call failed with EAGAIN, EWOULDBLOCK or EINPROGRESS.
bool sshhandler_would_block();

sshhandler_service *sshhandler_service_alloc();
void sshhandler_service_initialize(sshhandler_service *service);
void sshhandler_service_free(sshhandler_service *service);
sshhandler_service *sshhandler_service_append(sshhandler_service *service);
int sshhandler_service_clear();

// Parses one entry and appends it; none when the line is not a valid entry.
sshhandler_service *sshhandler_service_parse(const char *line);

// Records an error on a tunnel (its last_error_code and last_error_text); logged at level 2.
void sshhandler_tun_set_last_error(sshhandler_tunnel *tunnel, int32_t code, const char *format, ...)
    SSHHANDLER_PRINTF(3, 4);

// Called (from the posting thread) after sshhandler_command_set posted a command, so the
// management loop carries it out at once instead of at its next poll timeout. Async-safe.
extern std::atomic<void (*)()> sshhandler_command_posted_wake;

// Called (from the changing thread) after every state change of the command block, so backend
// threads that wait for the block (a VNC worker whose rectangle is handed over) wake at once.
extern std::atomic<void (*)()> sshhandler_command_changed_wake;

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
