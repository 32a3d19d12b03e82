#include "clients/qt/AuthWnd.h"

#include "clients/qt/QtGeometry.h"

#include "clients/core/config/bundle.h"
#include "clients/core/config/resconf.h"
#include "clients/core/layout/auth_layout.h"
#include "clients/qt/AsciiInput.h"
#include "clients/qt/FlickerView.h"
#include "clients/qt/LowerLeftPane.h"
#include "clients/qt/Seams.h"
#include "common/sshhandler.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QValidator>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int RESIZE_ANIMATION_MS = 150;

// What the window manager adds around the content (nothing offscreen or without a manager).
QMargins decorationMargins(const QWidget *window) {
    const QRect frame = window->frameGeometry();
    const QRect content = window->geometry();
    return QMargins(content.left() - frame.left(), content.top() - frame.top(), frame.right() - content.right(),
                    frame.bottom() - content.bottom());
}

std::optional<QPixmap> loadLogo() {
    if (!resconf_settings || resconf_settings->show_logo_bitmap != 1)
        return std::nullopt;
    QPixmap logo;
    if (!logo.load(QString::fromStdString(bundle::resourceDir() + "/logo460.png")))
        return std::nullopt;
    return logo;
}

// The text as ASCII, or none when it holds a character that cannot be sent.
std::optional<QByteArray> asciiText(const QString &text) {
    if (!isPrintableAscii(text))
        return std::nullopt;
    return text.toLatin1();
}

// Replaces the flicker code waiting in the command block by a copy of the response, then
// publishes it with the release store of state. Only a waiting challenge is answered: at any
// other time data is not the code and not ours to free.
void postAuthResponse(const QByteArray &response) {
    sshhandler_command_struct *block = sshhandler_command;
    if (!block || block->state.load(std::memory_order_acquire) != SSHHANDLER_CMDSTATE_WAITING ||
        block->command.load(std::memory_order_relaxed) != SSHHANDLER_CMD_AUTH_RESPONSE)
        return;
    char *copy = strdup(response.constData());
    if (!copy)
        return; // as if nothing was typed: the backend's wait runs into its time-out
    std::free(block->data.load(std::memory_order_relaxed));
    sshhandler_command_set(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_AUTH_RESPONSE, copy);
}

} // namespace

AuthWnd *AuthWnd::sharedAuthWnd() {
    static AuthWnd *instance = new AuthWnd(); // never destroyed: it may outlive QApplication
    return instance;
}

QWidget *AuthWnd::authWindow() const {
    return aWindow.data();
}

void AuthWnd::initWithAuthType(int type, const char *authData) {
    killWindow(); // a window left open would still end the program when closed
    AuthType = type;

    const std::optional<QPixmap> logo = loadLogo();
    auth_img_size =
        logo ? std::optional<Size>(Size{logo->deviceIndependentSize().width(), logo->deviceIndependentSize().height()})
             : std::nullopt;
    const authlayout::AuthWindowLayout layout = authlayout::authWindowLayout(type, auth_img_size);
    aWindow_width = layout.content.width;
    aWindow_height = layout.content.height;

    auto *window = new LowerLeftPane();
    window->setObjectName("aWindow");
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMaximizeButtonHint);
    window->setWindowTitle("Pelmora");
    window->setGeometry(keptInside(onScreen(layout.content), availableScreenArea(nullptr)));
    aWindow = window;

    if (logo) {
        auto *view = new QLabel();
        view->setObjectName("auth_img_view");
        view->setFrameShape(QFrame::NoFrame);
        view->setPixmap(*logo);
        window->place(view, *layout.logo);
        auth_img_view = view;
    }
    if (layout.pattern) {
        auto *view = new FlickerView();
        view->setObjectName("flickerView");
        window->place(view, *layout.pattern);
        flickerView = view;
    }

    auto makeButton = [&](const char *title, const char *name, const Rect &frame, void (AuthWnd::*action)()) {
        auto *button = new QPushButton(title);
        button->setObjectName(name);
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, action);
        window->place(button, frame);
        return button;
    };
    // The scale buttons leave the focus in the response field, where the user types.
    if (layout.plus) {
        pbtn = makeButton("+", "pbtn", *layout.plus, &AuthWnd::PlusBtnClicked);
        pbtn->setFocusPolicy(Qt::NoFocus);
        pbtn->setAccessibleName("larger pattern");
    }
    if (layout.minus) {
        mbtn = makeButton("-", "mbtn", *layout.minus, &AuthWnd::MinusBtnClicked);
        mbtn->setFocusPolicy(Qt::NoFocus);
        mbtn->setAccessibleName("smaller pattern");
    }

    auto *label = new QLabel("Kormila response code:");
    label->setObjectName("lbl");
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    window->place(label, layout.label);
    lbl = label;

    auto *field = new QLineEdit();
    field->setObjectName("txt");
    // The response goes to the backend as ASCII: other characters are refused as typed, as in the
    // connect window. Token response codes are shown and handed back in upper case.
    field->setValidator(new AsciiValidator(field, type == authlayout::AUTH_TYPE_FLICKER));
    if (type != authlayout::AUTH_TYPE_FLICKER)
        field->setEchoMode(QLineEdit::Password); // a password or passphrase is not shown
    connect(field, &QLineEdit::returnPressed, this, &AuthWnd::BtnClicked);
    window->place(field, layout.response);
    label->setBuddy(field);
    field->setAccessibleName("Kormila response code");
    txt = field;

    btn = makeButton("OK", "btn", layout.ok, &AuthWnd::BtnClicked);

    // Escape is the close box: the user gives up the login.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    connect(escape, &QShortcut::activated, window, &QWidget::close);

    window->installEventFilter(this);
    window->show();
    window->raise();
    window->activateWindow();
    field->setFocus();

    if (flickerView)
        flickerView->startFlickering(QString::fromLatin1(authData ? authData : ""));
}

bool AuthWnd::eventFilter(QObject *watched, QEvent *event) {
    if (watched == aWindow && event->type() == QEvent::Close)
        WindowClosing();
    return QObject::eventFilter(watched, event);
}

void AuthWnd::WindowClosing() {
    seams::exitProcess(0);
    // Only a test's exit handler returns: leave the window to close as the user asked.
    if (aWindow)
        aWindow->removeEventFilter(this);
    forgetWindow();
}

// The closed window's widgets are deleted later; none of them may serve the next window.
void AuthWnd::forgetWindow() {
    aWindow = nullptr;
    flickerView = nullptr;
    auth_img_view = nullptr;
    auth_img_size.reset();
    btn = nullptr;
    pbtn = nullptr;
    mbtn = nullptr;
    lbl = nullptr;
    txt = nullptr;
    m_resizeAnimation = nullptr;
}

void AuthWnd::killWindow() {
    if (!aWindow)
        return;
    LowerLeftPane *window = aWindow;
    window->removeEventFilter(this); // stop observing first: this close must not end the program
    forgetWindow();
    window->close();
}

void AuthWnd::BtnClicked() {
    if (!txt)
        return;
    std::optional<QByteArray> response = asciiText(txt->text());
    if (!response) {
        // Text set around the field's rule: say so now, and keep the window for another try,
        // rather than let the backend wait for an answer that never comes.
        seams::showAlert("the response cannot be sent",
                         "The response may only hold letters, digits and signs of ASCII; please type it again.");
        if (txt)
            txt->clear();
        return;
    }
    txt->clear();
    if (flickerView)
        flickerView->stopFlickering();
    killWindow();
    if (response) {
        postAuthResponse(*response);
        response->fill('\0'); // the response is a credential: do not leave it in freed memory
    }
}

void AuthWnd::PlusBtnClicked() {
    if (KormilaFlickerImages *renderer = flickerView ? flickerView->GetFlickerImageClass() : nullptr) {
        const float before = renderer->scale();
        renderer->PlusScale();
        // A window larger than the screen hides its OK button: stay at the last scale that fits.
        if (aWindow && !fitsOnScreen(targetContent(renderer->GetSize()))) {
            renderer->SetScale(before);
            return;
        }
    }
    checkSizeOfWindow();
}

void AuthWnd::MinusBtnClicked() {
    if (KormilaFlickerImages *renderer = flickerView ? flickerView->GetFlickerImageClass() : nullptr)
        renderer->MinusScale();
    checkSizeOfWindow();
}

authlayout::AuthRescaleLayout AuthWnd::rescaleLayout(const Rect &scaledPattern) const {
    return authlayout::authWindowRescale(aWindow_height, Size{scaledPattern.width, scaledPattern.height},
                                         auth_img_size);
}

QRect AuthWnd::targetContent(const Rect &scaledPattern) const {
    const authlayout::AuthRescaleLayout layout = rescaleLayout(scaledPattern);
    QRect content = onScreen(layout.windowFrame).marginsRemoved(decorationMargins(aWindow));
    const int needed = static_cast<int>(std::ceil(layout.contentHeightNeeded));
    if (content.height() < needed)
        content.setTop(content.bottom() + 1 - needed); // grow upwards: the bottom edge stays
    return content;
}

bool AuthWnd::fitsOnScreen(const QRect &content) const {
    const QSize frame = content.marginsAdded(decorationMargins(aWindow)).size();
    const QSize available = availableScreenArea(aWindow).size();
    return frame.width() <= available.width() && frame.height() <= available.height();
}

void AuthWnd::checkSizeOfWindow() {
    KormilaFlickerImages *renderer = flickerView ? flickerView->GetFlickerImageClass() : nullptr;
    if (!aWindow || !renderer)
        return;
    const Rect scaled = renderer->GetSize();
    const authlayout::AuthRescaleLayout layout = rescaleLayout(scaled);
    const QMargins margins = decorationMargins(aWindow);
    const QRect content =
        keptInside(targetContent(scaled).marginsAdded(margins), availableScreenArea(aWindow)).marginsRemoved(margins);
    if (m_resizeAnimation)
        m_resizeAnimation->stop();
    auto *animation = new QPropertyAnimation(aWindow, "geometry", aWindow);
    animation->setDuration(RESIZE_ANIMATION_MS);
    animation->setEndValue(content);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    m_resizeAnimation = animation;

    if (auth_img_view && layout.logo)
        aWindow->place(auth_img_view, *layout.logo);
    aWindow->place(flickerView, layout.pattern);
}
