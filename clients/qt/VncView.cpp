#include "clients/qt/VncView.h"

#include "clients/core/vnc_handover.h"
#include "clients/core/vnc_view_geometry.h"
#include "clients/qt/Seams.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QSocketNotifier>
#include <QtEndian>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace {

// How long a view waits for the worker's reason (message 806) once the worker closed its
// connection; a view whose worker says nothing still closes with an alert.
constexpr int ENDED_MESSAGE_WAIT_MS = 3000;
// The view before the first rectangle arrives.
constexpr int WAITING_WIDTH = 480;
constexpr int WAITING_HEIGHT = 120;

std::vector<VncView *> openViews;

QString serviceName(const sshhandler_service *service) {
    return QString::fromUtf8(service && service->name ? service->name : "");
}

// RFB leaves the name's encoding open: UTF-8 where it is valid, else Latin-1.
QString desktopName(const sshhandler_vnc_server_init &init) {
    if (!init.name || init.name_length == 0)
        return {};
    const QByteArray bytes(reinterpret_cast<const char *>(init.name), static_cast<qsizetype>(init.name_length));
    QString text = QString::fromUtf8(bytes);
    if (text.contains(QChar::ReplacementCharacter))
        text = QString::fromLatin1(bytes);
    return text;
}

// A connection to the service's local port; the port of our own end names the worker it starts.
UniqueFd connectLocal(uint16_t port, uint16_t *ownPort) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return {};
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr *>(&own), &length) != 0)
        return {};
    *ownPort = ntohs(own.sin_port);
    return fd;
}

} // namespace

VncView::VncView(const sshhandler_service *service, UniqueFd connection, uint16_t clientPort)
    : m_service(service), m_serviceName(serviceName(service)), m_connection(std::move(connection)),
      m_clientPort(clientPort) {
    setObjectName("vncView");
    setAttribute(Qt::WA_OpaquePaintEvent); // every paint covers its whole region
    setWindowTitle(m_serviceName);
    resize(WAITING_WIDTH, WAITING_HEIGHT);
    m_readable = new QSocketNotifier(m_connection.get(), QSocketNotifier::Read, this);
    connect(m_readable, &QSocketNotifier::activated, this, &VncView::connectionReadable);
    m_endedWait.setSingleShot(true);
    m_endedWait.setInterval(ENDED_MESSAGE_WAIT_MS);
    connect(&m_endedWait, &QTimer::timeout, this,
            [this] { finish(QString("The VNC desktop \"%1\" closed its connection.").arg(m_serviceName)); });
}

VncView::~VncView() {
    std::erase(openViews, this);
}

bool VncView::openFor(const sshhandler_service *service) {
    if (VncView *view = viewFor(service)) {
        view->showNormal();
        view->raise();
        view->activateWindow();
        return true;
    }
    const uint32_t port = service->real_local_port.load();
    uint16_t ownPort = 0;
    UniqueFd connection = port > 0 && port <= 65535 ? connectLocal(static_cast<uint16_t>(port), &ownPort) : UniqueFd();
    if (!connection) {
        seams::showAlert("VNC desktop could not be opened",
                         QString("The VNC desktop \"%1\" does not listen on its local port %2. Press its button "
                                 "again in a moment; if that fails too, reconnect.")
                             .arg(serviceName(service))
                             .arg(port));
        return false;
    }
    auto *view = new VncView(service, std::move(connection), ownPort);
    openViews.push_back(view);
    view->show();
    view->raise();
    view->activateWindow();
    return true;
}

VncView *VncView::viewFor(const sshhandler_service *service) {
    for (VncView *view : openViews)
        if (view->m_service == service)
            return view;
    return nullptr;
}

void VncView::takeHandedOverRect() {
    if (const sshhandler_tunnel *tunnel = vnc_handed_over_tunnel()) {
        for (VncView *view : openViews)
            if (view->m_clientPort == tunnel->vnc_client_port && view->m_service == tunnel->service) {
                view->applyRect(*tunnel);
                break;
            }
    }
    vnc_release_rect();
}

void VncView::workerEnded(const sshhandler_callback_passover_struct &message) {
    sshhandler_vnc_worker_ref ref;
    if (!message.data || message.data_len < sizeof ref)
        return;
    memcpy(&ref, message.data, sizeof ref);
    for (VncView *view : openViews)
        if (view->m_clientPort == ref.client_port) {
            const QString why =
                message.text && message.text[0] ? QString::fromLatin1(message.text) : QString("no reason was given");
            view->finish(QString("The VNC desktop \"%1\" ended: %2").arg(view->m_serviceName, why));
            return;
        }
}

void VncView::closeAll() {
    const std::vector<VncView *> views = openViews;
    for (VncView *view : views)
        view->finish();
}

bool VncView::startFramebuffer(const sshhandler_vnc_server_init &init) {
    m_image = QImage(init.width, init.height, QImage::Format_RGB32);
    if (m_image.isNull()) {
        m_framebufferFailed = true;
        finish(QString("The VNC desktop \"%1\" is too large to show (%2 x %3 pixels).")
                   .arg(m_serviceName)
                   .arg(init.width)
                   .arg(init.height));
        return false;
    }
    m_image.fill(Qt::black);
    const QString name = desktopName(init);
    setWindowTitle(name.isEmpty() ? m_serviceName : name);
    QScreen *where = screen() ? screen() : QGuiApplication::primaryScreen();
    const double dpr = where ? where->devicePixelRatio() : 1.0;
    const QRect available = where ? where->availableGeometry() : QRect();
    // Room for the window's frame, which the desktop adds around the content.
    const QSize frame = frameGeometry().size() - geometry().size();
    const Size size =
        vncWindowSize(init.width, init.height, dpr,
                      {double(available.width() - frame.width()), double(available.height() - frame.height())});
    resize(qRound(size.width), qRound(size.height));
    return true;
}

void VncView::applyRect(const sshhandler_tunnel &tunnel) {
    if (m_framebufferFailed || !tunnel.vnc_rect || !tunnel.vnc_server_init)
        return;
    if (m_image.isNull() && !startFramebuffer(*tunnel.vnc_server_init))
        return;
    const sshhandler_vnc_rect &rect = *tunnel.vnc_rect;
    // The worker checked the rectangle against ServerInit; the image has that size, but a
    // rectangle is never trusted to fit.
    if (!rect.data || rect.width == 0 || rect.height == 0 || rect.x + rect.width > m_image.width() ||
        rect.y + rect.height > m_image.height())
        return;
    // 32-bit little-endian pixels, red at bit 16: what SetPixelFormat asked for.
    const uchar *source = rect.data;
    for (int row = 0; row < rect.height; ++row) {
        auto *line = reinterpret_cast<quint32 *>(m_image.scanLine(rect.y + row)) + rect.x;
        for (int column = 0; column < rect.width; ++column, source += 4)
            line[column] = qFromLittleEndian<quint32>(source) | 0xff000000u;
    }
    const QRectF target = imageTarget();
    const double sx = target.width() / m_image.width();
    const double sy = target.height() / m_image.height();
    const QRectF damaged(target.x() + rect.x * sx, target.y() + rect.y * sy, rect.width * sx, rect.height * sy);
    update(damaged.toAlignedRect());
}

QRectF VncView::imageTarget() const {
    const double dpr = devicePixelRatioF();
    const Rect r =
        vncImageTarget(m_image.width(), m_image.height(), dpr, {double(width()), double(height())}, m_scaled);
    return {r.x, r.y, r.width, r.height};
}

void VncView::paintEvent(QPaintEvent *event) {
    QPainter painter(this);
    if (m_image.isNull()) {
        painter.fillRect(rect(), Qt::black);
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter, QString("Connecting to %1 ...").arg(m_serviceName));
        return;
    }
    const QRectF target = imageTarget();
    const QRegion outside = QRegion(rect()) - QRegion(target.toAlignedRect());
    for (const QRect &part : event->region() & outside)
        painter.fillRect(part, Qt::black);
    painter.setClipRegion(event->region());
    painter.setRenderHint(QPainter::SmoothPixmapTransform,
                          target.size() != QSizeF(m_image.size()) / devicePixelRatioF());
    painter.drawImage(target, m_image);
}

void VncView::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_F8) {
        showMenu(mapToGlobal(rect().center()));
        return;
    }
    if (event->key() == Qt::Key_F11) {
        toggleFullScreen();
        return;
    }
    QWidget::keyPressEvent(event);
}

void VncView::contextMenuEvent(QContextMenuEvent *event) {
    showMenu(event->globalPos());
}

void VncView::showMenu(const QPoint &where) {
    QMenu menu(this);
    menu.setObjectName("vncViewMenu");
    QAction *scaled = menu.addAction("Scale to window");
    scaled->setCheckable(true);
    scaled->setChecked(m_scaled);
    connect(scaled, &QAction::toggled, this, &VncView::setScaled);
    QAction *fullScreen = menu.addAction("Full screen (F11)");
    fullScreen->setCheckable(true);
    fullScreen->setChecked(isFullScreen());
    connect(fullScreen, &QAction::triggered, this, &VncView::toggleFullScreen);
    menu.addSeparator();
    connect(menu.addAction("Close"), &QAction::triggered, this, &QWidget::close);
    menu.exec(where);
}

void VncView::setScaled(bool scaled) {
    m_scaled = scaled;
    update();
}

void VncView::toggleFullScreen() {
    if (isFullScreen())
        showNormal();
    else
        showFullScreen();
}

void VncView::connectionReadable() {
    char scratch[4096];
    ssize_t got = recv(m_connection.get(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
        return; // the worker sends nothing on it; whatever comes is dropped
    // The worker ended; its message 806 says why and is on its way.
    m_readable->setEnabled(false);
    m_endedWait.start();
}

void VncView::closeEvent(QCloseEvent *event) {
    event->accept();
    m_readable->setEnabled(false);
    m_connection.reset(); // the worker sees its local client leave and ends its session
    std::erase(openViews, this);
    deleteLater();
}

void VncView::finish(const QString &alertText) {
    m_endedWait.stop();
    m_readable->setEnabled(false);
    m_connection.reset();
    std::erase(openViews, this);
    hide();
    if (!alertText.isEmpty())
        seams::showAlert("VNC desktop ended", alertText);
    deleteLater();
}
