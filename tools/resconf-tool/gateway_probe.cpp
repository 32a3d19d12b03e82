#include "tools/resconf-tool/gateway_probe.h"

#include "common/net/connection.h"
#include "common/runtime/runtime.h"
#include "common/ssh/ssh_session.h"
#include "tools/resconf-tool/printable.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cstring>

namespace resconf_tool {
namespace {

const char *textOf(const std::optional<std::string> &s) {
    return s ? s->c_str() : nullptr;
}

// A line from a peer as it may be printed: without its line end, control bytes escaped.
std::string shown(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return printable(text);
}

// "connection refused", as the system names the errno, in lower case to follow the client's text.
std::string socketErrorText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string methods(LIBSSH2_SESSION *session) {
    std::string text;
    for (int method : {LIBSSH2_METHOD_KEX, LIBSSH2_METHOD_HOSTKEY, LIBSSH2_METHOD_CRYPT_CS, LIBSSH2_METHOD_MAC_CS,
                       LIBSSH2_METHOD_COMP_CS}) {
        const char *name = libssh2_session_methods(session, method);
        text += (text.empty() ? "" : ", ") + printable(name ? name : "?");
    }
    return text;
}

} // namespace

GatewayProbe::GatewayProbe(ProbeSettings settings) : m_settings(std::move(settings)) {
    m_start.connect_timeout = m_settings.timeoutSeconds;
    m_start.proxy_timeout = m_settings.timeoutSeconds;
    m_start.host = textOf(m_settings.host);
    m_start.port = textOf(m_settings.port);
    m_start.hostkey_hash = textOf(m_settings.pin);
    if (const auto &proxy = m_settings.proxy) {
        m_start.proxy_host = proxy->host.c_str();
        m_start.proxy_port = proxy->port.c_str();
        m_start.proxy_user = textOf(proxy->user);
        m_start.proxy_password = textOf(proxy->password);
    }
    // The connection code reads the running backend's start data; no backend runs in this tool.
    sshhandler_start_data.store(&m_start, std::memory_order_release);
}

GatewayProbe::~GatewayProbe() {
    if (m_session)
        sshhandler_ssh_release_session(m_session, m_fd.get(), "resconf-tool check done");
    sshhandler_start_data.store(nullptr, std::memory_order_release);
}

std::string GatewayProbe::lastError() const {
    return shown(sshhandler_last_error_text ? sshhandler_last_error_text : "unknown error");
}

bool GatewayProbe::connect(const std::function<void(const ProbeStep &)> &report) {
    // The steps run on a thread of their own, so that the whole walk has a limit too: each wait
    // has one, but a peer that trickles a byte now and then could keep them going for hours.
    struct Job {
        GatewayProbe *probe;
        const std::function<void(const ProbeStep &)> *report;
        bool ok = false;
    } job{this, &report};
    sshhandler_thread_struct worker;
    auto body = [](void *argument) -> void * {
        auto *j = static_cast<Job *>(argument);
        j->ok = j->probe->runSteps(*j->report);
        // The thread is detached and the process may exit as soon as it reports back: free
        // OpenSSL's per-thread state (random generators) now rather than in its exit handler.
        OPENSSL_thread_stop();
        return nullptr;
    };
    if (sshhandler_create_thread(&worker, body, &job) != 0) {
        report({"start", false, "internal error: cannot start a thread"});
        return false;
    }
    if (!sshhandler_thread_wait(&worker, overallLimitSeconds() * 1000)) {
        // Every wait of the steps ends at once on the stop; only a name lookup runs to its own end.
        sshhandler_end_thread(&worker);
        while (!sshhandler_thread_wait(&worker, 1000))
            ;
    }
    return job.ok;
}

bool GatewayProbe::runSteps(const std::function<void(const ProbeStep &)> &report) {
    auto finish = [&](ProbeStep step) {
        if (!step.ok && sshhandler_cancel_requested())
            step.detail = "gave up after " + std::to_string(overallLimitSeconds()) +
                          " seconds in all (three times --timeout): the peer answers too slowly";
        report(step);
        return step.ok;
    };
    const sshhandler_connect_target target = sshhandler_connect_target_of(m_start);
    const bool viaProxy = target.code == SSHHANDLER_ERR_PROXY;

    sockaddr_in address{};
    const std::string resolveName = "resolve " + printable(target.host ? target.host : "(no host)");
    if (sshhandler_connect_resolve(target, address) != 0)
        return finish({resolveName, false, lastError()});
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
    const std::string endpoint = std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
    if (!finish({resolveName, true, endpoint}))
        return false;

    std::string tcp = "tcp connect " + endpoint + (viaProxy ? " (the proxy)" : "");
    int socketError = 0;
    m_fd.reset(sshhandler_connect_tcp(target, address, m_start.connect_timeout, &socketError));
    // The client's text says only that it failed; the reason tells a closed port from a filter.
    std::string why = m_fd ? "" : lastError();
    if (socketError != 0)
        why += " (" + socketErrorText(socketError) + ")";
    if (!finish({tcp, bool(m_fd), why}))
        return false;

    if (viaProxy) {
        std::string status;
        std::string name = "proxy CONNECT " + printable(m_start.host ? m_start.host : "") + ":" +
                           printable(m_start.port ? m_start.port : "");
        bool ok = sshhandler_connect_proxy(m_fd.get(), &status) == 0;
        std::string detail = ok ? shown(status) : lastError();
        if (!ok && !status.empty() && detail.find(shown(status)) == std::string::npos)
            detail += " (the proxy answered \"" + shown(status) + "\")";
        if (!finish({name, ok, detail}))
            return false;
    }

    bool shaken = sshhandler_ssh_init_session(&m_session, m_fd.get(), m_start.connect_timeout * 1000) == 0;
    const char *banner = m_session ? libssh2_session_banner_get(m_session) : nullptr;
    if (!banner || !*banner)
        return finish({"ssh banner", false, shaken ? "the gateway sent no SSH banner" : lastError()});
    if (!finish({"ssh banner", true, shown(banner)}))
        return false;
    if (!finish({"key exchange", shaken, shaken ? methods(m_session) : lastError()}))
        return false;
    if (!sshhandler_hostkey_describe(m_session, m_key))
        return finish({"key exchange", false, "the gateway's host key could not be read"});
    return true;
}

ProbeStep GatewayProbe::checkPin() {
    ProbeStep step{"host key", false, ""};
    step.ok = m_session && sshhandler_ssh_check_fingerprint(m_session) == 0;
    if (step.ok)
        step.detail =
            m_key.type + " " + (m_settings.pin->starts_with("SHA256:") ? m_key.sha256 : m_key.md5) + " matches the pin";
    else
        step.detail = SSHHANDLER_HOSTKEY_MISMATCH_TEXT;
    return step;
}

} // namespace resconf_tool
