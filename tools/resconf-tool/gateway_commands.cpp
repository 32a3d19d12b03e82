#include "tools/resconf-tool/gateway_commands.h"

#include "tools/resconf-tool/config_file.h"
#include "tools/resconf-tool/gateway_probe.h"
#include "tools/resconf-tool/printable.h"
#include "tools/resconf-tool/resconf_tool.h"
#include "tools/resconf-tool/system_proxy.h"

#include <cstdlib>
#include <utility>

namespace resconf_tool {
namespace {

// Null and empty both become none, so callers have one test for a field that is not set.
std::optional<std::string> text(const char *field) {
    return field && *field ? std::optional<std::string>(field) : std::nullopt;
}

// The file's own proxy with the credentials the client would send from it.
std::optional<ProbeProxy> fileProxy(const resconf_settings_struct &r) {
    // A host without a port, or the reverse, counts as no proxy; user and password may each be
    // missing.
    if (!text(r.proxy_server) || !text(r.proxy_port))
        return std::nullopt;
    return ProbeProxy{r.proxy_server, r.proxy_port, text(r.proxy_user), text(r.proxy_pass)};
}

struct ProxyChoice {
    std::optional<ProbeProxy> proxy;
    std::string why;
};

// The proxy the client takes with these settings. Started without the connect window it uses
// the file's proxy only with proxy_default_on and never asks the system; the connect window
// pre-fills a proxy found in the system settings, and otherwise its rows carry the file's proxy.
ProxyChoice chooseProxy(const resconf_settings_struct &r, const std::string &file) {
    std::string ignored;
    // Detection runs even with the connect window off, because its result then still goes into the
    // explanation. A file without a host passes an empty name, which only a "*" in no_proxy
    // excludes.
    auto detected = detectSystemProxy(
        text(r.host).value_or(""), [](const char *name) { return std::getenv(name); }, &ignored);
    auto named = [](const ProbeProxy &p) { return printable(p.host) + ":" + printable(p.port); };
    if (!r.show_connect_wnd) {
        // With proxy_default_on off even a complete proxy in the file is left out; the text below
        // says so, unless a system proxy was found, which is mentioned instead.
        auto own = r.proxy_default_on ? fileProxy(r) : std::nullopt;
        if (own)
            return {own, named(*own) + " from " + file + " (proxy_default_on)"};
        std::string why = "none, direct connection";
        if (detected)
            why += " (" + detected->source +
                   " is set, but without the connect window the client does not look for "
                   "a system proxy; set proxy_server, proxy_port and proxy_default_on)";
        else if (fileProxy(r))
            why += " (" + file + " names a proxy, but proxy_default_on is off)";
        return {std::nullopt, why};
    }
    // A detected proxy wins over the file's and goes without credentials, even when the file has
    // proxy_user and proxy_pass.
    if (detected) {
        ProbeProxy p{detected->host, detected->port, std::nullopt, std::nullopt};
        return {p, named(p) + " detected from " + detected->source + ", as the connect window pre-fills it"};
    }
    // Filled when a variable was set but refused or excluded, so the reader learns why the system
    // proxy was passed over.
    std::string note = ignored.empty() ? "" : " (" + ignored + ")";
    if (auto own = fileProxy(r))
        return {own, named(*own) + " from " + file + ", as the connect window's proxy rows carry it" + note};
    return {std::nullopt, "none, direct connection" + note};
}

// A passed step gives "NAME: ok" or "NAME: ok (DETAIL)", a failed one "NAME: DETAIL".
std::string line(const ProbeStep &step) {
    if (!step.ok)
        return step.name + ": " + step.detail;
    return step.name + ": ok" + (step.detail.empty() ? "" : " (" + step.detail + ")");
}

// The file for pin and check; none after the reason went to err.
} // namespace

int pin(const Options &o, std::ostream &out, std::ostream &err) {
    auto loaded = loadIntact(o.file, err);
    if (!loaded)
        return EXIT_FAILED;
    RecordPtr record = recordOf(loaded->entries);
    ProbeSettings settings;
    settings.host = o.host ? o.host : text(record->host);
    settings.port = o.port ? o.port : text(record->port);
    settings.timeoutSeconds = o.timeoutSeconds;
    if (!settings.host || !settings.port) {
        err << "resconf-tool: " << o.file << " names no gateway " << (settings.host ? "port" : "host") << "; give --"
            << (settings.host ? "port" : "host") << "\n";
        return EXIT_BAD_INPUT;
    }
    if (o.viaProxy) {
        settings.proxy = fileProxy(*record);
        if (!settings.proxy) {
            err << "resconf-tool: --via-proxy: " << o.file << " sets no proxy_server and proxy_port\n";
            return EXIT_BAD_INPUT;
        }
    }

    GatewayProbe probe(settings);
    std::optional<ProbeStep> failed;
    if (!probe.connect([&](const ProbeStep &step) {
            if (!step.ok)
                failed = step;
        })) {
        err << "resconf-tool: pin: " << (failed ? line(*failed) : "failed") << "\n";
        return EXIT_FAILED;
    }
    const auto &key = probe.key();
    std::string gateway = printable(*settings.host) + ":" + printable(*settings.port);
    out << "gateway  " << gateway
        << (settings.proxy ? " through " + printable(settings.proxy->host) + ":" + printable(settings.proxy->port)
                           : std::string(" (direct)"))
        << "\n"
        << "type     " << printable(key.type) << "\n"
        << "md5      " << key.md5 << "\n"
        << "sha256   " << key.sha256 << "\n";
    if (!o.write)
        return EXIT_OK;

    auto old = text(record->hash);
    if (old && *old == key.sha256) {
        out << o.file << " already pins this key (hash=" << key.sha256 << "); nothing written\n";
        return EXIT_OK;
    }
    replaceEntry(loaded->entries, {"hash", RESCONF_TYPE_TEXT, key.sha256});
    if (int status = saveConfigFile(o.file, loaded->entries, err); status != EXIT_OK)
        return status;
    out << "stored hash=" << key.sha256 << " in " << o.file;
    if (old)
        out << " (it was " << printable(*old) << ")";
    out << "\n";
    if ((o.host && o.host != text(record->host)) || (o.port && o.port != text(record->port)))
        out << "note: the key is the one " << gateway << " presented; " << o.file << " names "
            << printable(text(record->host).value_or("no host")) << ":"
            << printable(text(record->port).value_or("no port")) << "\n";
    return EXIT_OK;
}

int check(const Options &o, std::ostream &out, std::ostream &err) {
    auto loaded = loadIntact(o.file, err);
    if (!loaded)
        return EXIT_FAILED;
    warnAboutPackageVersion(o.file, err);
    RecordPtr record = recordOf(loaded->entries);
    ProbeSettings settings;
    settings.host = text(record->host);
    settings.port = text(record->port);
    for (const auto &[name, value] : {std::pair{"host", settings.host}, std::pair{"port", settings.port}}) {
        if (value)
            continue;
        // The client would stop with "unknown ip/host: (null)" or "invalid port: (null)".
        err << "resconf-tool: " << o.file << " has no " << name
            << " entry, so the client has no gateway to connect to; "
            << "add one with \"resconf-tool set " << o.file << " " << name << "=...\"\n";
        return EXIT_FAILED;
    }
    ProxyChoice choice = chooseProxy(*record, o.file);
    out << "proxy: " << choice.why << "\n";
    settings.pin = text(record->hash);
    settings.proxy = choice.proxy;
    settings.timeoutSeconds = o.timeoutSeconds;
    GatewayProbe probe(settings);
    if (!probe.connect([&](const ProbeStep &step) { out << line(step) << "\n" << std::flush; }))
        return EXIT_FAILED;
    ProbeStep hostKey = probe.checkPin();
    if (!hostKey.ok) {
        const auto &key = probe.key();
        hostKey.detail += " (the gateway presents " + printable(key.type) + " " + key.sha256 + ", md5 " + key.md5 +
                          "; " +
                          (settings.pin ? o.file + " pins " + printable(*settings.pin)
                                        : o.file + " has no hash: \"resconf-tool pin --write " + o.file +
                                              "\" stores it after you compared it with the gateway's own") +
                          ")";
    }
    out << line(hostKey) << "\n";
    return hostKey.ok ? EXIT_OK : EXIT_FAILED;
}

} // namespace resconf_tool
