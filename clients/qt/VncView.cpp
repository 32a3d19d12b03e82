#include "clients/qt/VncView.h"

#include "clients/core/layout/vnc_view_geometry.h"
#include "clients/core/session/service_connection.h"
#include "clients/core/session/vnc_framebuffer.h"
#include "clients/core/session/vnc_handover.h"
#include "clients/core/user/vnc_quality_setting.h"
#include "clients/qt/Seams.h"

#include <QActionGroup>
#include <QClipboard>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QWheelEvent>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <vector>

namespace {

// How long a view waits for the worker's reason (message 806) once the worker closed its
// connection; a view whose worker says nothing still closes with an alert.
constexpr int ENDED_MESSAGE_WAIT_MS = 3000;
// The view before the first rectangle arrives.
constexpr int WAITING_WIDTH = 480;
constexpr int WAITING_HEIGHT = 120;
constexpr int PAINT_INTERVAL_MS = 8; // at most about 120 paints a second

std::vector<VncView *> openViews;

// X keysyms (X11's keysymdef.h) of the keys the view sends itself.
constexpr uint32_t XK_Control_L = 0xffe3;
constexpr uint32_t XK_Alt_L = 0xffe9;
constexpr uint32_t XK_Delete = 0xffff;
constexpr uint32_t XK_F8 = 0xffc5;
constexpr uint32_t XK_F11 = 0xffc8;

// RFB button mask bits.
constexpr uint8_t BUTTON_LEFT = 1, BUTTON_MIDDLE = 2, BUTTON_RIGHT = 4;
constexpr uint8_t WHEEL_UP = 8, WHEEL_DOWN = 16, WHEEL_LEFT = 32, WHEEL_RIGHT = 64;
constexpr int WHEEL_STEP = 120; // 1/8 degree per notch

// The X keysym of a key event. On X11 the native virtual key is the keysym; elsewhere (Wayland,
// the offscreen platform) the key code and the text tell.
uint32_t keysymFor(const QKeyEvent &event) {
    if (event.nativeVirtualKey() != 0 && QGuiApplication::platformName() == "xcb")
        return event.nativeVirtualKey();
    static const std::pair<int, uint32_t> special[] = {
        {Qt::Key_Backspace, 0xff08}, {Qt::Key_Tab, 0xff09},      {Qt::Key_Backtab, 0xff09},
        {Qt::Key_Return, 0xff0d},    {Qt::Key_Enter, 0xff8d},    {Qt::Key_Escape, 0xff1b},
        {Qt::Key_Delete, XK_Delete}, {Qt::Key_Home, 0xff50},     {Qt::Key_Left, 0xff51},
        {Qt::Key_Up, 0xff52},        {Qt::Key_Right, 0xff53},    {Qt::Key_Down, 0xff54},
        {Qt::Key_PageUp, 0xff55},    {Qt::Key_PageDown, 0xff56}, {Qt::Key_End, 0xff57},
        {Qt::Key_Insert, 0xff63},    {Qt::Key_Shift, 0xffe1},    {Qt::Key_Control, XK_Control_L},
        {Qt::Key_Alt, XK_Alt_L},     {Qt::Key_Meta, 0xffeb},     {Qt::Key_AltGr, 0xfe03},
        {Qt::Key_CapsLock, 0xffe5},  {Qt::Key_Menu, 0xff67},     {Qt::Key_Print, 0xff61},
    };
    for (const auto &[key, keysym] : special)
        if (event.key() == key)
            return keysym;
    if (event.key() >= Qt::Key_F1 && event.key() <= Qt::Key_F35)
        return 0xffbe + static_cast<uint32_t>(event.key() - Qt::Key_F1);
    const QString text = event.text();
    if (text.size() == 1 && text.at(0).unicode() >= 0x20) {
        const char16_t unit = text.at(0).unicode();
        // Latin-1 keysyms are the characters' codes; others are the Unicode keysyms.
        return unit < 0x100 ? unit : 0x01000000u | unit;
    }
    if (event.key() >= 0x20 && event.key() <= 0xff)
        return static_cast<uint32_t>(QChar(event.key()).toLower().unicode());
    return 0;
}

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

} // namespace

VncView::VncView(const sshhandler_service *service, UniqueFd connection, uint16_t clientPort, bool relayed)
    : m_service(service), m_serviceName(serviceName(service)), m_connection(std::move(connection)),
      m_clientPort(clientPort), m_relayed(relayed) {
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
    m_paintTimer.setSingleShot(true);
    m_paintTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_paintTimer, &QTimer::timeout, this, &VncView::repaintDamage);
    m_sincePaint.start();
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true); // the remote pointer follows the mouse without a button held
    // The remote desktop draws its own cursor into its screen; ours is a small dot above it.
    QPixmap dot(3, 3);
    dot.fill(Qt::white);
    {
        QPainter painter(&dot);
        painter.fillRect(1, 1, 1, 1, Qt::black);
    }
    m_dotCursor = QCursor(dot, 1, 1);
    setCursor(m_dotCursor);
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        connect(clipboard, &QClipboard::dataChanged, this, &VncView::localClipboardChanged);
}

VncView::~VncView() {
    std::erase(openViews, this);
}

namespace {

// A connection to the service's local port; none after an alert.
UniqueFd connectOrSay(const sshhandler_service *service, uint16_t *ownPort) {
    // The RFB client that the connection starts begins with the user's remembered quality.
    vnc_quality::applyToNewDesktops(vnc_quality::remembered());
    const uint32_t port = service->real_local_port.load();
    UniqueFd connection =
        port > 0 && port <= 65535 ? connect_service_port(static_cast<uint16_t>(port), ownPort) : UniqueFd();
    if (!connection)
        seams::showAlert("VNC desktop could not be opened",
                         QString("The VNC desktop \"%1\" does not listen on its local port %2. Press its button "
                                 "again in a moment; if that fails too, reconnect.")
                             .arg(serviceName(service))
                             .arg(port));
    return connection;
}

} // namespace

bool VncView::raiseViewOf(const sshhandler_service *service) {
    VncView *view = viewFor(service);
    if (!view)
        return false;
    view->showNormal();
    view->raise();
    view->activateWindow();
    return true;
}

void VncView::showNew(VncView *view) {
    openViews.push_back(view);
    view->show();
    view->raise();
    view->activateWindow();
}

bool VncView::openFor(const sshhandler_service *service) {
    if (raiseViewOf(service))
        return true;
    uint16_t ownPort = 0;
    UniqueFd connection = connectOrSay(service, &ownPort);
    if (!connection)
        return false;
    showNew(new VncView(service, std::move(connection), ownPort, false));
    return true;
}

bool VncView::openRelayed(const sshhandler_service *service) {
    if (raiseViewOf(service))
        return true;
    uint16_t ownPort = 0;
    UniqueFd server = connectOrSay(service, &ownPort);
    if (!server)
        return false;
    // The view keeps one end; the RFB client's thread, which takes the other, ends when it closes.
    int pair[2];
    const bool paired = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
    UniqueFd mine(paired ? pair[0] : -1);
    if (!paired || sshhandler_vnc_view_start(service, server.release(), pair[1], ownPort) != 0) {
        seams::showAlert("VNC desktop could not be opened",
                         QString("The VNC desktop \"%1\" could not be shown: the application is short of "
                                 "resources. Close other windows or programs and press its button again.")
                             .arg(serviceName(service)));
        return false;
    }
    showNew(new VncView(service, std::move(mine), ownPort, true));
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
                view->m_tid = tunnel->tid;
                view->m_haveTid = true;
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

void VncView::serverCutText(const sshhandler_callback_passover_struct &message) {
    sshhandler_vnc_worker_ref ref;
    if (!message.data || message.data_len < sizeof ref)
        return;
    memcpy(&ref, message.data, sizeof ref);
    for (VncView *view : openViews)
        if (view->m_clientPort == ref.client_port && (!view->m_haveTid || view->m_tid == ref.tid)) {
            if (view->m_viewOnly)
                return;
            // RFB's clipboard text is Latin-1; its line ends are line feeds.
            const QString text = QString::fromLatin1(reinterpret_cast<const char *>(message.data) + sizeof ref,
                                                     static_cast<qsizetype>(message.data_len - sizeof ref));
            view->m_lastClipboard = text;
            if (QClipboard *clipboard = QGuiApplication::clipboard())
                clipboard->setText(text);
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
    const sshhandler_vnc_rect &rect = *tunnel.vnc_rect;
    // A resize starts a new framebuffer of the size vnc_server_init has by now.
    if ((m_image.isNull() || rect.encoding == SSHHANDLER_VNC_RECT_RESIZE) && !startFramebuffer(*tunnel.vnc_server_init))
        return;
    if (rect.encoding == SSHHANDLER_VNC_RECT_RESIZE) {
        update();
        return;
    }
    if (rect.encoding == SSHHANDLER_VNC_RECT_CURSOR) {
        showCursor(rect);
        return;
    }
    if (rect.width == 0 || rect.height == 0 ||
        !vnc_copy_rect(rect, reinterpret_cast<uint32_t *>(m_image.bits()), m_image.width(), m_image.height(),
                       static_cast<size_t>(m_image.bytesPerLine()) / 4))
        return;
    const QRectF target = imageTarget();
    const double sx = target.width() / m_image.width();
    const double sy = target.height() / m_image.height();
    const QRectF damaged(target.x() + rect.x * sx, target.y() + rect.y * sy, rect.width * sx, rect.height * sy);
    m_damage += damaged.toAlignedRect();
    // A lone change (a typed character) is painted at once; a stream of them at the paint rate.
    if (m_paintTimer.isActive())
        return;
    const qint64 wait = PAINT_INTERVAL_MS - m_sincePaint.elapsed();
    if (wait <= 0)
        repaintDamage();
    else
        m_paintTimer.start(static_cast<int>(wait));
}

// The desktop's own pointer, drawn by the desktop of this computer over the view: premultiplied
// 0xAARRGGBB pixels with the hotspot in x and y; an empty shape leaves the view's small dot.
void VncView::showCursor(const sshhandler_vnc_rect &shape) {
    if (shape.width == 0 || shape.height == 0 || !shape.data) {
        setCursor(m_dotCursor);
        return;
    }
    QImage image(shape.width, shape.height, QImage::Format_ARGB32_Premultiplied);
    const uchar *source = shape.data;
    for (int row = 0; row < shape.height; ++row) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(row));
        for (int column = 0; column < shape.width; ++column, source += 4)
            line[column] = quint32{source[3]} << 24 | quint32{source[2]} << 16 | quint32{source[1]} << 8 | source[0];
    }
    setCursor(QCursor(QPixmap::fromImage(image), std::min<int>(shape.x, shape.width - 1),
                      std::min<int>(shape.y, shape.height - 1)));
}

void VncView::repaintDamage() {
    update(m_damage);
    m_damage = QRegion();
    m_sincePaint.restart();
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
    if (event->key() == Qt::Key_F8 && !event->isAutoRepeat()) {
        showMenu(mapToGlobal(rect().center()));
        return;
    }
    if (event->key() == Qt::Key_F11 && !event->isAutoRepeat()) {
        toggleFullScreen();
        return;
    }
    if (event->key() == Qt::Key_F8 || event->key() == Qt::Key_F11)
        return;
    // A held key repeats as further presses, as on the remote desktop's own keyboard.
    if (const uint32_t keysym = keysymFor(*event))
        sendKey(keysym, true);
}

void VncView::keyReleaseEvent(QKeyEvent *event) {
    if (event->isAutoRepeat() || event->key() == Qt::Key_F8 || event->key() == Qt::Key_F11)
        return;
    if (const uint32_t keysym = keysymFor(*event))
        sendKey(keysym, false);
}

// Tab and Backtab belong to the remote desktop, not to moving the focus.
bool VncView::focusNextPrevChild(bool) {
    return false;
}

void VncView::focusOutEvent(QFocusEvent *event) {
    // Keys held while the focus leaves would stay pressed on the remote side.
    releaseKeys();
    QWidget::focusOutEvent(event);
}

bool VncView::inputAllowed() const {
    return m_haveTid && !m_viewOnly && !m_image.isNull();
}

void VncView::sendKey(uint32_t keysym, bool down) {
    if (!inputAllowed())
        return;
    if (down)
        m_keysDown.insert(keysym);
    else if (!m_keysDown.erase(keysym))
        return; // its press went elsewhere (a menu, another window)
    sshhandler_vnc_key(m_tid, keysym, down ? 1 : 0);
}

void VncView::releaseKeys() {
    const std::set<uint32_t> held = std::move(m_keysDown);
    m_keysDown.clear();
    if (m_haveTid)
        for (uint32_t keysym : held)
            sshhandler_vnc_key(m_tid, keysym, 0);
    if (m_buttons != 0 && m_haveTid) {
        m_buttons = 0;
        sendPointer(m_lastPointer);
    }
}

void VncView::sendKeys(const std::vector<uint32_t> &keysyms) {
    if (!inputAllowed())
        return;
    for (uint32_t keysym : keysyms)
        sshhandler_vnc_key(m_tid, keysym, 1);
    for (auto keysym = keysyms.rbegin(); keysym != keysyms.rend(); ++keysym)
        sshhandler_vnc_key(m_tid, *keysym, 0);
}

void VncView::sendPointer(const QPointF &where) {
    if (!m_haveTid || m_image.isNull())
        return;
    m_lastPointer = where;
    const QRectF target = imageTarget();
    const FramebufferPoint point = vncFramebufferPoint({target.x(), target.y(), target.width(), target.height()},
                                                       m_image.width(), m_image.height(), where.x(), where.y());
    sshhandler_vnc_pointer(m_tid, m_buttons, static_cast<uint16_t>(point.x), static_cast<uint16_t>(point.y));
}

namespace {
uint8_t buttonBit(Qt::MouseButton button) {
    switch (button) {
    case Qt::LeftButton:
        return BUTTON_LEFT;
    case Qt::MiddleButton:
        return BUTTON_MIDDLE;
    case Qt::RightButton:
        return BUTTON_RIGHT;
    default:
        return 0;
    }
}
} // namespace

void VncView::mousePressEvent(QMouseEvent *event) {
    if (!inputAllowed())
        return;
    m_buttons |= buttonBit(event->button());
    sendPointer(event->position());
}

void VncView::mouseReleaseEvent(QMouseEvent *event) {
    if (!inputAllowed())
        return;
    m_buttons &= static_cast<uint8_t>(~buttonBit(event->button()));
    sendPointer(event->position());
}

void VncView::mouseMoveEvent(QMouseEvent *event) {
    if (inputAllowed())
        sendPointer(event->position());
}

void VncView::wheelEvent(QWheelEvent *event) {
    if (!inputAllowed())
        return;
    event->accept();
    m_wheelRemainder += event->angleDelta();
    // One press and release of the wheel's button per notch, as X servers report the wheel.
    auto notches = [this](int &remainder, uint8_t positive, uint8_t negative, const QPointF &where) {
        while (remainder >= WHEEL_STEP || remainder <= -WHEEL_STEP) {
            const uint8_t button = remainder > 0 ? positive : negative;
            remainder += remainder > 0 ? -WHEEL_STEP : WHEEL_STEP;
            m_buttons |= button;
            sendPointer(where);
            m_buttons &= static_cast<uint8_t>(~button);
            sendPointer(where);
        }
    };
    int vertical = m_wheelRemainder.y();
    int horizontal = m_wheelRemainder.x();
    notches(vertical, WHEEL_UP, WHEEL_DOWN, event->position());
    notches(horizontal, WHEEL_LEFT, WHEEL_RIGHT, event->position());
    m_wheelRemainder = QPoint(horizontal, vertical);
}

void VncView::localClipboardChanged() {
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard || !m_haveTid || m_viewOnly)
        return;
    const QString text = clipboard->text();
    if (text.isEmpty() || text == m_lastClipboard)
        return;
    m_lastClipboard = text;
    // RFB carries Latin-1 only: other characters become question marks.
    const QByteArray latin1 = text.toLatin1();
    if (static_cast<size_t>(latin1.size()) <= SSHHANDLER_VNC_MAX_CUT_TEXT)
        sshhandler_vnc_cut_text(m_tid, latin1.constData(), static_cast<size_t>(latin1.size()));
}

void VncView::setViewOnly(bool viewOnly) {
    if (viewOnly)
        releaseKeys();
    m_viewOnly = viewOnly;
}

void VncView::addQualityMenu(QMenu &menu) {
    QMenu *quality = menu.addMenu("Picture quality");
    quality->setObjectName("vncQualityMenu");
    auto *group = new QActionGroup(quality);
    const int current = vnc_quality::remembered();
    for (const vnc_quality::Choice &choice : vnc_quality::menuChoices()) {
        QAction *action = quality->addAction(choice.label);
        action->setCheckable(true);
        action->setChecked(choice.quality == current);
        action->setActionGroup(group);
        connect(action, &QAction::triggered, this, [this, q = choice.quality] { setQuality(q); });
    }
}

// The choice holds for this desktop at once, for desktops opened later, and is remembered.
void VncView::setQuality(int quality) {
    if (m_haveTid)
        sshhandler_vnc_quality(m_tid, quality);
    vnc_quality::applyToNewDesktops(quality);
    const std::string path = vnc_quality::settingPath();
    if (path.empty() || vnc_quality::save(path, quality) != 0)
        seams::showAlert("Picture quality not remembered",
                         QString("The picture quality holds for this desktop, but it could not be saved in %1 (%2). "
                                 "Check that your configuration folder is yours and writable.")
                             .arg(QString::fromStdString(path.empty() ? "~/.config/pelmora" : path),
                                  QString::fromLocal8Bit(strerror(errno))));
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
    QAction *viewOnly = menu.addAction("View only");
    viewOnly->setCheckable(true);
    viewOnly->setChecked(m_viewOnly);
    connect(viewOnly, &QAction::toggled, this, &VncView::setViewOnly);
    addQualityMenu(menu);
    menu.addSeparator();
    // Keys the local desktop or this view would take for themselves.
    const bool input = inputAllowed();
    QAction *ctrlAltDel = menu.addAction("Send Ctrl-Alt-Del");
    ctrlAltDel->setEnabled(input);
    connect(ctrlAltDel, &QAction::triggered, this, [this] { sendKeys({XK_Control_L, XK_Alt_L, XK_Delete}); });
    QAction *f8 = menu.addAction("Send F8");
    f8->setEnabled(input);
    connect(f8, &QAction::triggered, this, [this] { sendKeys({XK_F8}); });
    QAction *f11 = menu.addAction("Send F11");
    f11->setEnabled(input);
    connect(f11, &QAction::triggered, this, [this] { sendKeys({XK_F11}); });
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
    if (got > 0) {
        // A worker sends nothing on it; the view's own RFB client asks for the password.
        if (m_relayed && memchr(scratch, SSHHANDLER_VNC_VIEW_PASSWORD_WANTED, static_cast<size_t>(got)))
            answerPasswordRequest();
        return;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // The worker ended; its message 806 says why and is on its way.
    m_readable->setEnabled(false);
    m_endedWait.start();
}

// The password goes from the dialog straight to the RFB client's thread and is wiped here: it is
// never shown, logged or stored.
void VncView::answerPasswordRequest() {
    m_readable->setEnabled(false);
    QPointer<VncView> self(this);
    std::optional<QString> typed = seams::askSecret(
        "VNC password",
        QString("The VNC desktop \"%1\" asks for its password. Type it to connect.").arg(m_serviceName));
    if (!self || !m_connection)
        return; // closed meanwhile
    if (!typed) {
        close(); // cancelled: the RFB client ends with the view
        return;
    }
    QByteArray latin1 = typed->toLatin1();
    typed->fill(QChar(0));
    // VNC authentication takes the first 8 characters, as VNC servers keep the password.
    const size_t length = std::min<size_t>(static_cast<size_t>(latin1.size()), SSHHANDLER_VNC_VIEW_PASSWORD_MAX);
    unsigned char answer[1 + SSHHANDLER_VNC_VIEW_PASSWORD_MAX];
    answer[0] = static_cast<unsigned char>(length);
    memcpy(answer + 1, latin1.constData(), length);
    (void)send(m_connection.get(), answer, 1 + length, MSG_NOSIGNAL); // a failure shows as the client's end
    explicit_bzero(answer, sizeof answer);
    latin1.fill('\0');
    m_readable->setEnabled(true);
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
