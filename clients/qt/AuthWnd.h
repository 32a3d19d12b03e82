#pragma once
// The authentication window: shows the gateway's flicker challenge (type 0) and hands the user's
// response back to the backend through the command block. One shared instance; main thread only.
#include "clients/core/layout/auth_layout.h"
#include "clients/core/layout/geometry.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <optional>

class FlickerView;
class LowerLeftPane;
class QPropertyAnimation;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

class AuthWnd : public QObject {
    Q_OBJECT
public:
    static AuthWnd *sharedAuthWnd();

    // Builds a fresh window (closing one that is still open, without ending the program).
    // type 0: flicker pattern of authData (the command block's code, copied; may be none);
    // 1 and 2: the response field alone.
    void initWithAuthType(int type, const char *authData);
    // Closes the window without ending the program; safe when none is open.
    void killWindow();

    // Hands the response field's text back ("OK" and the Return key).
    void BtnClicked();
    // One scale step up, unless the window would then not fit the screen's available area.
    void PlusBtnClicked();
    void MinusBtnClicked();
    // Fits the window to the pattern's current scale, kept on the screen.
    void checkSizeOfWindow();

    // The open window, none when idle (for the dispatcher's checks and for tests).
    QWidget *authWindow() const;

protected:
    // Observes the window's close: a close by the user ends the program.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    AuthWnd() = default;
    void WindowClosing();
    void forgetWindow();
    authlayout::AuthRescaleLayout rescaleLayout(const Rect &scaledPattern) const;
    // The content rectangle the window gets for the pattern's scaled size, before it is kept on
    // the screen.
    QRect targetContent(const Rect &scaledPattern) const;
    // True when the window with that content, decorations included, fits the available screen.
    bool fitsOnScreen(const QRect &content) const;

    QPointer<LowerLeftPane> aWindow;
    double aWindow_height = 0;
    double aWindow_width = 0;
    QPointer<FlickerView> flickerView;
    QPointer<QLabel> auth_img_view;
    std::optional<Size> auth_img_size; // none when no logo is shown
    QPointer<QPushButton> btn;
    QPointer<QPushButton> pbtn;
    QPointer<QPushButton> mbtn;
    QPointer<QLabel> lbl;
    QPointer<QLineEdit> txt;
    int AuthType = 0;
    QPointer<QPropertyAnimation> m_resizeAnimation;
};
