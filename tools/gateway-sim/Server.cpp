/*
 * Runs the gateway process: it loads the services and host keys, prepares one or two libssh binds,
 * listens, and hands each accepted connection to a thread that runs a Session. The main thread
 * polls a signalfd and the listening socket and joins finished threads as it goes. The session
 * threads share one gateway context, which lives until the last of them is joined. When the loop
 * ends, an eventfd tells the sessions to stop, and it is closed after the joins.
 */
#include "tools/gateway-sim/Server.h"

#include "tools/gateway-sim/Net.h"
#include "tools/gateway-sim/Session.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace gwsim {

namespace {

// The algorithms the client insists on (aes256-cbc, compression none) besides libssh's defaults.
constexpr const char *kCiphers = "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
                                 "aes256-ctr,aes192-ctr,aes128-ctr,aes256-cbc";
constexpr const char *kRsaHostKeyAlgorithms = "rsa-sha2-512,rsa-sha2-256,ssh-rsa";

struct BindFree {
    void operator()(ssh_bind b) const { ssh_bind_free(b); }
};
using BindPtr = std::unique_ptr<std::remove_pointer_t<ssh_bind>, BindFree>;

// done is shared with the thread through a pointer, because the entry itself is moved into the
// list after the thread has started.
struct SessionThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// The bind gets a duplicate of key: libssh frees an imported key together with the bind, while the
// caller's KeyPtr frees the original.
BindPtr makeBind(ssh_key key, std::string &error) {
    BindPtr bind(ssh_bind_new());
    if (!bind) {
        error = "cannot create the SSH server";
        return nullptr;
    }
    // Keeps libssh from reading the system's server configuration, so the options set below
    // decide.
    bool processConfig = false;
    ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig);
    ssh_key copy = ssh_key_dup(key);
    if (!copy || ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, copy) != SSH_OK) {
        // A duplicate that was not imported still belongs to this function; ssh_key_free accepts
        // null.
        ssh_key_free(copy);
        error = std::string("host key refused: ") + ssh_get_error(bind.get());
        return nullptr;
    }
    bool ok = ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers) == SSH_OK &&
              ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers) == SSH_OK;
    // libssh2 1.10 signs with RSA keys only as "ssh-rsa" (SHA-1): enable it explicitly for RSA keys.
    if (ok && ssh_key_type(key) == SSH_KEYTYPE_RSA)
        ok = ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, kRsaHostKeyAlgorithms) == SSH_OK;
    if (!ok) {
        error = std::string("algorithm setup refused: ") + ssh_get_error(bind.get());
        return nullptr;
    }
    return bind;
}

// Makes SIGTERM and SIGINT readable on the returned descriptor, so the accept loop can poll for
// them beside its socket. Returns -1 with error set on failure.
int blockSignals(std::string &error) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked before any thread starts, so every thread inherits the mask and only signalfd sees them.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        error = "cannot block signals";
        return -1;
    }
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0)
        error = std::string("signalfd: ") + strerror(errno);
    return fd;
}

// The join is short, because setting done is the last thing a thread does. It must come before the
// erase: destroying a joinable std::thread ends the process.
void reapFinished(std::list<SessionThread> &threads) {
    for (auto it = threads.begin(); it != threads.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = threads.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

// Returns 2 when the setup fails, 1 when polling fails and 0 after a stop by signal.
int serve(const ServeOptions &options) {
    std::string error;
    auto services = ServiceList::load(options.servicesFile, error);
    if (!services) {
        fprintf(stderr, "gateway-sim: %s\n", error.c_str());
        return 2;
    }
    KeyPtr key = options.hostkeyFile.empty() ? generateHostKey(options.hostkeyType, error)
                                             : loadHostKey(options.hostkeyFile, error);
    KeyPtr secondKey;
    if (key && options.secondHostkeyAfter >= 0) {
        // The second key has the type of the first, so the client meets a changed key and not a
        // different algorithm. A first key that is neither RSA nor Ed25519 is paired with an ECDSA
        // one.
        auto type = ssh_key_type(key.get()) == SSH_KEYTYPE_RSA       ? KeyType::Rsa
                    : ssh_key_type(key.get()) == SSH_KEYTYPE_ED25519 ? KeyType::Ed25519
                                                                     : KeyType::Ecdsa;
        secondKey = generateHostKey(type, error);
    }
    if (!key || (options.secondHostkeyAfter >= 0 && !secondKey)) {
        fprintf(stderr, "gateway-sim: %s\n", error.c_str());
        return 2;
    }
    BindPtr bind = makeBind(key.get(), error);
    BindPtr secondBind = secondKey ? makeBind(secondKey.get(), error) : nullptr;
    if (!bind || (secondKey && !secondBind)) {
        fprintf(stderr, "gateway-sim: %s\n", error.c_str());
        return 2;
    }

    int signalFd = blockSignals(error);
    int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A copy, since listenOnLoopback writes the chosen port back and options is const.
    uint16_t port = options.port;
    int listenFd = signalFd >= 0 && stopFd >= 0 ? listenOnLoopback(port, error) : -1;
    if (listenFd < 0) {
        fprintf(stderr, "gateway-sim: %s\n", error.empty() ? strerror(errno) : error.c_str());
        return 2;
    }

    int exitStatus = 0;
    {
        // The session threads refer to the log, the passwords and the context of this block, so
        // they are joined before it ends.
        EventLog events(STDOUT_FILENO);
        OtpStore otps;
        GatewayContext gateway{options, *services, events, otps, stopFd};
        Json listening = {{"event", "listening"},
                          {"port", port},
                          {"md5", md5Fingerprint(key.get())},
                          {"sha256", sha256Fingerprint(key.get())},
                          {"hostkey_type", keyTypeName(key.get())}};
        if (secondKey) {
            listening["second_md5"] = md5Fingerprint(secondKey.get());
            listening["second_sha256"] = sha256Fingerprint(secondKey.get());
        }
        // Sent once the socket listens, so a reader of this line can connect at once and learns
        // the port that 0 picked.
        events.emit(listening);

        std::list<SessionThread> threads;
        int accepted = 0;
        for (;;) {
            // The timeout of one second lets finished threads be reaped while no client connects.
            pollfd fds[2] = {{signalFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
            if (poll(fds, 2, 1000) < 0 && errno != EINTR) {
                fprintf(stderr, "gateway-sim: poll: %s\n", strerror(errno));
                exitStatus = 1;
                break;
            }
            reapFinished(threads);
            if (fds[0].revents)
                break;
            if (!(fds[1].revents & POLLIN))
                continue;
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue; // EAGAIN, or a connection that went away before accept, or out of descriptors
            // Counted before the SSH setup, so a connection that fails there still uses up a
            // number. With secondHostkeyAfter = 1, connection 1 gets the first key (1 > 1 is
            // false) and connection 2 the second.
            ++accepted;
            bool second = secondBind && accepted > options.secondHostkeyAfter;
            ssh_session session = ssh_new();
            if (session && options.rekeyBytes)
                ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &options.rekeyBytes);
            // This only attaches fd to the session. The key exchange runs in the session's thread,
            // so a slow client does not hold up the accept loop.
            if (!session || ssh_bind_accept_fd(second ? secondBind.get() : bind.get(), session, fd) != SSH_OK) {
                events.emit(
                    {{"event", "accept_failed"}, {"reason", session ? ssh_get_error(bind.get()) : "no memory"}});
                if (session)
                    ssh_free(session); // closes fd
                else
                    close(fd);
                continue;
            }
            SessionThread entry;
            auto done = entry.done;
            // done is captured as a copy of the shared pointer, since entry is about to be moved
            // from.
            entry.thread = std::thread([&gateway, session, accepted, done] {
                try {
                    Session s(gateway, accepted, session);
                    s.run();
                } catch (const std::exception &e) {
                    gateway.events.emit({{"event", "internal_error"}, {"session", accepted}, {"reason", e.what()}});
                }
                // Set after s has been destroyed, so a thread that gets reaped has already freed
                // its SSH session.
                done->store(true);
            });
            threads.push_back(std::move(entry));
        }

        // Every session loop polls stopFd: they all say goodbye to their clients and end.
        uint64_t one = 1;
        // The session loops poll this descriptor without reading it, so its counter stays above
        // zero and one write wakes them all.
        if (write(stopFd, &one, sizeof one) != sizeof one)
            fprintf(stderr, "gateway-sim: cannot signal the sessions to stop\n");
        close(listenFd);
        for (auto &t : threads)
            t.thread.join();
        events.emit({{"event", "stopped"}});
    }
    // Closed after the joins, because running sessions still poll it.
    close(stopFd);
    close(signalFd);
    return exitStatus;
}

} // namespace gwsim
