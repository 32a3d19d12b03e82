/*
 * Asks Qt for the system's proxies for one HTTPS target and reduces the answer to a host and port
 * in text form. The same host check guards the way in, before the name is put into a URL, and the
 * way out, before the proxy's name is returned.
 */
#include "clients/qt/SystemProxy.h"

#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QUrl>

namespace {
constexpr qsizetype maxHostLength = 1023;

bool isAsciiHost(const std::string &host) {
    if (host.empty())
        return false;
    // Spaces, control characters, DEL and bytes from 0x80 up are refused; unsigned char keeps
    // those high bytes from comparing as negative.
    for (unsigned char c : host)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    return true;
}
} // namespace

std::optional<FoundProxy> detectSystemProxy(const std::string &host, int port) {
    if (!isAsciiHost(host) || port < 0 || port > 65535)
        return std::nullopt;
    QUrl target(QString::fromLatin1("https://%1:%2").arg(QString::fromStdString(host)).arg(port), QUrl::StrictMode);
    if (!target.isValid() || target.host().isEmpty())
        return std::nullopt;
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(target));
    for (const QNetworkProxy &proxy : proxies) {
        if (proxy.type() != QNetworkProxy::HttpProxy)
            continue;
        const QString proxyHost = proxy.hostName();
        const std::string ascii = proxyHost.toStdString();
        // The first HTTP proxy decides: if it is unusable the answer is none, and later entries
        // are not tried.
        if (proxyHost.size() > maxHostLength || !isAsciiHost(ascii) || proxy.port() == 0)
            return std::nullopt;
        return FoundProxy{ascii, std::to_string(proxy.port())};
    }
    return std::nullopt;
}
