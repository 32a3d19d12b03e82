#pragma once
// The tunnel list (one record per forwarded local connection) and the one-shot timers.
//
// Only the management thread appends, removes and frees records; it may walk the list with
// sshhandler_tunnel_next without the lock. Every other thread looks records up with
// sshhandler_tunnel_find, which walks under the lock, so a record is never freed under it.
#include "common/sshhandler.h"

extern std::atomic<sshhandler_tunnel *> sshhandler_tunnels;
extern std::atomic<int> sshhandler_tunnels_lock; // 0 free, 1 taken
extern uint32_t sshhandler_tid_counter;
extern std::atomic<sshhandler_tunnel *> sshhandler_mgt_connecting;
// Set by the one-time-password timer; the management loop then gives up the waiting tunnel.
extern std::atomic<sshhandler_tunnel *> sshhandler_otp_expired;

// A new record (new; uninitialised apart from the member defaults), or none.
sshhandler_tunnel *sshhandler_tunnel_alloc();
void sshhandler_tunnel_initialize(sshhandler_tunnel *tunnel);
// Releases a record that is in no list, with its texts (malloc) and VNC buffers: vnc_client_init
// (malloc), vnc_server_init (new, its name malloc), vnc_rect (new, its data malloc).
void sshhandler_tunnel_free(sshhandler_tunnel *tunnel);
// Frees those VNC buffers and clears their fields; keep_screen leaves vnc_server_init and
// vnc_rect, which a consumer may still be reading.
void sshhandler_tunnel_free_vnc(sshhandler_tunnel *tunnel, bool keep_screen);
sshhandler_tunnel *sshhandler_tunnel_append(sshhandler_tunnel *tunnel);
void sshhandler_tunnel_remove(sshhandler_tunnel *tunnel);
sshhandler_tunnel *sshhandler_tunnel_next(sshhandler_tunnel *tunnel);
// The first record for which match(record, context) is true, found under the list lock; none.
sshhandler_tunnel *sshhandler_tunnel_find(bool (*match)(const sshhandler_tunnel *, const void *), const void *context);
// The record whose worker_thread is the calling thread, or none.
sshhandler_tunnel *sshhandler_tunnel_of_current_worker();
// Releases what a separate tunnel's worker holds: channel, session (disconnected with
// last_error_text), local and gateway sockets. Each socket is closed exactly once, also when two
// threads call it at the same time. Neither unlinks nor frees the record.
void sshhandler_tunnel_close(sshhandler_tunnel *tunnel);

// Once the management session is lost, the local clients still open are closed with a reset, not
// an end of file: their programs notice at once and take no cut stream for a complete one. The
// management thread turns it on when the session is lost and off when a new one starts.
void sshhandler_tunnels_reset_clients(bool on);
// Closes a tunnel's local client (see sshhandler_close_entry), or resets it once the session is lost.
void sshhandler_tunnel_close_client(sshhandler_tunnel *tunnel, bool shutdown_first);

// A separate tunnel's worker calls this as its last act, after releasing what it held: the
// management thread then unlinks and frees the record (sshhandler_tunnel_reap_ended), so its
// thread records and their descriptors do not stay until the session ends.
void sshhandler_tunnel_worker_ended(sshhandler_tunnel *tunnel);
// Management thread: frees the records of ended workers. A record the command block still hands
// over (a VNC rectangle the user interface may be reading) waits for a later call.
void sshhandler_tunnel_reap_ended();
// True while ended workers wait for a later pass to be reaped (their worker still leaving, say).
bool sshhandler_tunnel_reap_waiting();
// Management thread, at teardown: forgets ended workers whose records it frees itself.
void sshhandler_tunnel_forget_ended();

// What a timer thread is given; owned (and freed) by the timer thread.
struct sshhandler_timer_block {
    int32_t seconds = 0;
    int (*callback)(void *) = nullptr;
    void *argument = nullptr;
};

// Starts a one-shot timer on the record: callback(argument) after seconds + 1 seconds.
// A timer cancelled (sshhandler_end_thread on the record) before its last sleep ends never calls
// back, and a cancelled timer thread ends at once. 0 or -1.
int sshhandler_timer(sshhandler_thread_struct *record, int seconds, int (*callback)(void *), void *argument);
// The body of every timer thread (argument: a sshhandler_timer_block, freed here).
void *sshhandler_error_catcher_thread(void *block);

int sshhandler_timer_tunnel_timeout(void *tunnel);
int sshhandler_timer_vnc_timeout(void *tunnel);
