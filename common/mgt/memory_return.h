#pragma once
// Memory back to the system once a burst of traffic is over. glibc keeps the heap pages that
// freed packets and buffers leave behind for later use (in the management thread's arena and in
// those of ended workers), so without a trim a client that carried a burst would hold its peak
// for the rest of the session. Management thread only.

// Traffic moved (or tunnels came and went) in this pass of the loop.
void sshhandler_memory_after_traffic();

// How long an idle loop may wait for events before it calls sshhandler_memory_trim_idle: -1
// (no limit) when nothing has moved since the last trim.
int sshhandler_memory_trim_wait_ms();

// The loop waited that long without an event: gives freed heap memory back to the system when
// there is enough of it to be worth the work.
void sshhandler_memory_trim_idle();
