// Placeholder body of the management thread until the session code lands.
#include "common/runtime.h"

void *sshhandler_mgt_thread_start(void *arg) {
    auto *start = static_cast<sshhandler_start_data_struct *>(arg);
    sshhandler_start_data.store(start, std::memory_order_release);
    SSHHANDLER_LOG(1, "sshhandler v%s started", start->version ? start->version : "(null)");
    sshhandler_start_data.store(nullptr, std::memory_order_release);
    return nullptr;
}
