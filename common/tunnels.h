#pragma once
// The tunnel list (one record per forwarded local connection) and the one-shot timers.
#include "common/sshhandler.h"

extern std::atomic<sshhandler_tunnel *> sshhandler_tunnels;
extern std::atomic<int> sshhandler_tunnels_lock; // 0 free, 1 taken
extern uint32_t sshhandler_tid_counter;
extern std::atomic<sshhandler_tunnel *> sshhandler_mgt_connecting;

sshhandler_tunnel *sshhandler_tunnel_alloc();
void sshhandler_tunnel_initialize(sshhandler_tunnel *tunnel);
// Releases a record that is in no list (its texts and VNC buffers too).
void sshhandler_tunnel_free(sshhandler_tunnel *tunnel);
sshhandler_tunnel *sshhandler_tunnel_append(sshhandler_tunnel *tunnel);
void sshhandler_tunnel_remove(sshhandler_tunnel *tunnel);
sshhandler_tunnel *sshhandler_tunnel_next(sshhandler_tunnel *tunnel);
// Releases what a separate tunnel's worker holds; each socket is closed exactly once.
void sshhandler_tunnel_close(sshhandler_tunnel *tunnel);

// Starts a one-shot timer on the record: callback(argument) after seconds + 1 one-second sleeps,
// never when cancelled (sshhandler_end_thread on the record). 0 or -1.
int sshhandler_timer(sshhandler_thread_struct *record, int seconds, int (*callback)(void *), void *argument);

int sshhandler_timer_tunnel_timeout(void *tunnel);
int sshhandler_timer_vnc_timeout(void *tunnel);
