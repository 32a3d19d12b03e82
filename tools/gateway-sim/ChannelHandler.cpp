#include "tools/gateway-sim/ChannelHandler.h"

namespace gwsim {

ChannelHandler::ChannelHandler(Session &session, ssh_channel channel) : m_session(session), m_channel(channel) {
    m_callbacks.userdata = this;
    m_callbacks.channel_data_function = dataTrampoline;
    m_callbacks.channel_eof_function = eofTrampoline;
    m_callbacks.channel_close_function = closeTrampoline;
    ssh_callbacks_init(&m_callbacks);
    ssh_set_channel_callbacks(m_channel, &m_callbacks);
}

ChannelHandler::~ChannelHandler() {
    ssh_remove_channel_callbacks(m_channel, &m_callbacks);
    // Also after the client's close: it waits for ours (sends nothing when ours went out already).
    ssh_channel_close(m_channel);
    // libssh keeps the channel until the client's close arrives, then releases it.
    ssh_channel_free(m_channel);
}

int ChannelHandler::dataTrampoline(ssh_session, ssh_channel, void *data, uint32_t len, int isStderr, void *self) {
    auto *handler = static_cast<ChannelHandler *>(self);
    if (isStderr)
        return static_cast<int>(len); // clients send no stderr data; drop it
    return static_cast<int>(handler->onData(static_cast<const char *>(data), len));
}

void ChannelHandler::eofTrampoline(ssh_session, ssh_channel, void *self) {
    static_cast<ChannelHandler *>(self)->onEof();
}

void ChannelHandler::closeTrampoline(ssh_session, ssh_channel, void *self) {
    auto *handler = static_cast<ChannelHandler *>(self);
    handler->m_remoteClosed = true;
    handler->onClose();
}

} // namespace gwsim
