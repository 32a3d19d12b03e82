/*
 * Lets the consumer look at the waiting rectangle and release it.
 */
#include "clients/core/session/vnc_handover.h"

sshhandler_tunnel *vnc_handed_over_tunnel() {
    sshhandler_command_struct *block = sshhandler_command;
    // The acquire load makes the worker's earlier stores visible, so command and data can be read
    // relaxed.
    if (!block || block->state.load(std::memory_order_acquire) != SSHHANDLER_CMDSTATE_WAITING ||
        block->command.load(std::memory_order_relaxed) != SSHHANDLER_CMD_VNC_RECT)
        return nullptr;
    return static_cast<sshhandler_tunnel *>(block->data.load(std::memory_order_relaxed));
}

void vnc_release_rect() {
    // Without this test a different command in the block would be reset.
    if (vnc_handed_over_tunnel())
        sshhandler_command_reset(); // data and command first, the state last (release)
}
