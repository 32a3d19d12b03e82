#pragma once
// Base of everything that serves one SSH channel inside a session's event loop. It owns the
// libssh channel: its destructor unregisters the callbacks, closes and frees the channel.
// All calls happen on the session's thread.
#include <cstdint>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

namespace gwsim {

class Session;

class ChannelHandler {
public:
    ChannelHandler(Session &session, ssh_channel channel);
    virtual ~ChannelHandler();
    ChannelHandler(const ChannelHandler &) = delete;
    ChannelHandler &operator=(const ChannelHandler &) = delete;

    // A descriptor the session loop should poll for this channel, and for which events.
    virtual int pollFd() const { return -1; }
    virtual short pollEvents() const { return 0; }
    virtual void onPoll(short revents) { (void)revents; }
    // Called after every pass of the loop: flush what waits, look at windows and timers.
    virtual void service() {}
    // Milliseconds until this channel needs service() although nothing happens; -1 for never.
    virtual int msUntilDeadline() const { return -1; }

    bool finished() const { return m_finished; }
    ssh_channel channel() const { return m_channel; }

protected:
    // Data from the client; returns how many bytes were taken (the rest stays with libssh and
    // is offered again, in front of later data).
    virtual uint32_t onData(const char *data, uint32_t len) = 0;
    virtual void onEof() {}
    virtual void onClose() { finish(); }

    void finish() { m_finished = true; }
    bool remoteClosed() const { return m_remoteClosed; }

    Session &m_session;
    ssh_channel m_channel;

private:
    static int dataTrampoline(ssh_session, ssh_channel, void *data, uint32_t len, int isStderr, void *self);
    static void eofTrampoline(ssh_session, ssh_channel, void *self);
    static void closeTrampoline(ssh_session, ssh_channel, void *self);

    ssh_channel_callbacks_struct m_callbacks{};
    bool m_finished = false;
    bool m_remoteClosed = false;
};

} // namespace gwsim
