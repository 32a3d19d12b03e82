#pragma once
// The VNC view: the desktop of a VNC service that the backend pre-authenticates, shown in a
// window of the application, one per worker. Opening it connects to the service's local port,
// which makes the backend start the service's VNC worker; the worker hands every rectangle over
// through the command block (message 805), and the view copies it into its framebuffer, releases
// the hand-off at once and repaints only that region. Closing the window closes the connection,
// which ends the worker; a worker that ends by itself (message 806) is reported in an alert that
// names the service, and its view closes. Keys (as X keysyms), the pointer and the clipboard go
// to the worker on the backend's input path (sshhandler_vnc_key and its neighbours), unless the
// view is view-only; the server's clipboard comes back as message 807. A relayed VNC service
// (one the external viewers get) is shown the same way by a backend thread of the view's own
// that speaks RFB over the service's local port (sshhandler_vnc_view_start); it asks the user for
// the desktop's password when the server wants one. Main thread only.
#include "common/sshhandler.h"
#include "common/util/unique_fd.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QImage>
#include <QRegion>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <set>
#include <vector>

class QMenu;
class QSocketNotifier;

class VncView : public QWidget {
    Q_OBJECT
public:
    // Opens the view of the service or, when it is open, raises it. False after an alert.
    static bool openFor(const sshhandler_service *service);
    // The same for a relayed VNC service, served by the view's own RFB client.
    static bool openRelayed(const sshhandler_service *service);
    // Message 805: the rectangle goes into the view of its worker; the hand-off is released in
    // every case, also when no view is there any more.
    static void takeHandedOverRect();
    // Message 806: the view of that worker says why and closes.
    static void workerEnded(const sshhandler_callback_passover_struct &message);
    // Message 807: the server's clipboard text becomes the desktop's.
    static void serverCutText(const sshhandler_callback_passover_struct &message);
    // Closes every view without a word (the session ends).
    static void closeAll();
    // The open view of the service, or none.
    static VncView *viewFor(const sshhandler_service *service);

    const QImage &framebuffer() const { return m_image; }
    uint16_t clientPort() const { return m_clientPort; }
    bool viewOnly() const { return m_viewOnly; }
    void setViewOnly(bool viewOnly);
    // Presses and releases the keysyms in order, then releases them in reverse (Ctrl-Alt-Del).
    void sendKeys(const std::vector<uint32_t> &keysyms);

    ~VncView() override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    void closeEvent(QCloseEvent *event) override;

private:
    VncView(const sshhandler_service *service, UniqueFd connection, uint16_t clientPort, bool relayed);
    // Raises the open view of the service; false when there is none.
    static bool raiseViewOf(const sshhandler_service *service);
    static void showNew(VncView *view);
    // The view's RFB client asks for the desktop's password.
    void answerPasswordRequest();

    void applyRect(const sshhandler_tunnel &tunnel);
    bool startFramebuffer(const sshhandler_vnc_server_init &init);
    QRectF imageTarget() const;
    // The view's own menu (F8).
    void showMenu(const QPoint &where);
    // Its "Picture quality" entries, and what choosing one does.
    void addQualityMenu(QMenu &menu);
    void setQuality(int quality);
    void setScaled(bool scaled);
    void toggleFullScreen();
    bool inputAllowed() const;
    void sendPointer(const QPointF &where);
    void sendKey(uint32_t keysym, bool down);
    void releaseKeys();
    void localClipboardChanged();
    void repaintDamage();
    void showCursor(const sshhandler_vnc_rect &shape);
    void connectionReadable();
    // Closes the connection and the window and forgets the view; the alert, when given, first.
    void finish(const QString &alertText = QString());

    const sshhandler_service *m_service;
    QString m_serviceName;
    UniqueFd m_connection;
    uint16_t m_clientPort;
    bool m_relayed; // served by the view's own RFB client (its connection is that client's control)
    QSocketNotifier *m_readable = nullptr;
    // After the worker's end of the connection closed, how long its message 806 may take.
    QTimer m_endedWait;
    // Repaints come at most once per PAINT_INTERVAL_MS: a busy desktop sends many rectangles per
    // update, and painting each on its own kept the worker waiting behind the paints.
    QTimer m_paintTimer;
    QElapsedTimer m_sincePaint;
    QRegion m_damage;
    QImage m_image;
    bool m_framebufferFailed = false;
    bool m_scaled = true;
    bool m_viewOnly = false;
    uint32_t m_tid = 0;
    bool m_haveTid = false;  // known from the first rectangle
    uint8_t m_buttons = 0;   // RFB button mask held down
    QPointF m_lastPointer;   // where the last pointer event went
    QPoint m_wheelRemainder; // angle not yet sent as wheel steps (1/8 degree)
    std::set<uint32_t> m_keysDown;
    QCursor m_dotCursor;
    QString m_lastClipboard; // last text exchanged, so a change is not sent back
};
