// The authentication window: its layout for every type, rescaling, the response hand-over through
// the command block, and which closes end the program.
#include "clients/core/config/bundle.h"
#include "clients/core/config/resconf.h"
#include "clients/qt/AuthWnd.h"
#include "clients/qt/FlickerView.h"
#include "clients/qt/LowerLeftPane.h"
#include "clients/qt/Seams.h"
#include "common/sshhandler.h"
#include "tests/support/paths.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Opens the authentication window through its shared controller, works its controls as a user
// would, and checks where things lie, what is drawn and what comes back in a command block that
// belongs to the test. A challenge goes in as heap text in the block's data; an answer replaces it
// and moves the state from waiting to posted, while a close by the user reaches an exit handler
// that records the status. The global settings and command pointers aim at members of the test
// object, so they must be set before a window opens. Frames are written from the lower left and
// converted for comparison with Qt's screen positions. Rect is a metatype because the data tables
// carry it through QFETCH.
Q_DECLARE_METATYPE(Rect)

// Found by QCOMPARE through argument-dependent lookup, so that failures print the rectangles.
char *toString(const Rect &r) {
    // QTest::toString allocates the text and QCOMPARE deletes it, so the result must be a heap
    // string and not a pointer into a temporary.
    return QTest::toString(QString("(%1, %2, %3, %4)").arg(r.x).arg(r.y).arg(r.width).arg(r.height));
}

namespace {

// A rectangle of lower-left screen coordinates as Qt places a window.
QRect onScreen(const Rect &r) {
    // The flip needs the height of the whole screen: on one 1080 high, Rect{200, 200, 460, 168}
    // gets its top edge at 1080 - 200 - 168 = 712.
    const Rect q = toTopLeft(r, QGuiApplication::primaryScreen()->geometry().height());
    // Rect holds doubles and QWidget geometry holds integers, so the result is rounded to the
    // nearest pixel.
    return QRectF(q.x, q.y, q.width, q.height).toRect();
}

} // namespace

// Qt Test runs initTestCase once, then init and cleanup around each test function and each row of
// a _data table, so a test starts with a waiting challenge and no window. A test that expects an
// exit must clear m_exits before it ends, because cleanup fails on any status still recorded.
class AuthWndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void flickerWindowWithoutLogo();
    void patternIsDrawnInItsPlace();
    void userResizeKeepsDistancesFromTheBottom();
    void logoOnTop_data();
    void logoOnTop();
    void scaleButtonsFitTheWindow_data();
    void scaleButtonsFitTheWindow();
    void largestScaleStaysOnTheScreen();
    void responseIsUpperCasedAndHandedBack();
    void returnKeyAnswersLikeOk();
    void emptyResponseIsHandedBack();
    void responseOutsideAsciiIsRefusedAsTyped();
    void responseThatCannotBeSentIsSaidAtOnce();
    void nothingIsHandedBackWhenNoChallengeWaits();
    void onlyTheUsersCloseEndsTheProgram();
    void aNewChallengeReplacesAnOpenWindow();
    void otherTypesShowTheRowInsideWithoutPattern();
    void escapeIsTheCloseBox();
    void focusStaysInTheResponseField();

private:
    // Null when no window is open. The controller is shared by the whole program, so this follows
    // whichever window it holds now; a test that must watch an earlier window keeps its own
    // QPointer.
    LowerLeftPane *pane() const { return dynamic_cast<LowerLeftPane *>(AuthWnd::sharedAuthWnd()->authWindow()); }
    // Looks the widget up by object name and type, and gives null both without a window and
    // without such a child. The tests for absent controls rely on that.
    template <typename T> T *child(const char *name) const { return pane() ? pane()->findChild<T *>(name) : nullptr; }
    // Needs an open window, because it uses the pane without a check.
    Rect frameOf(const char *name) const { return pane()->frameOf(child<QWidget>(name)); }
    void openWindow(int type);
    void writeLogo(QSize size);

    resconf_settings_struct m_settings;
    // The data in this block is malloc memory whoever stored it: cleanup releases it with free,
    // whether it is still the challenge or already the window's answer.
    sshhandler_command_struct m_block;
    QList<int> m_exits;
    QString m_bundle;
};

void AuthWndTest::initTestCase() {
    // The bundle folder is a temporary one, so the logo that a test writes is the one the window
    // finds.
    m_bundle = QString::fromStdString(testsupport::makeTempDir("widgets_auth"));
    QVERIFY(QDir(m_bundle).mkpath("Resources"));
    bundle::setBundleDirForTests(m_bundle.toStdString());
    resconf_settings = &m_settings;
    sshhandler_command = &m_block;
    // The handler only records the status, so the test process goes on after a close that would
    // end the program, and the tests can tell "exited with 0" from "did not exit".
    seams::setExitHandler([this](int status) { m_exits.append(status); });
}

// A waiting challenge, as the backend leaves it: its own copy of the code in data.
void AuthWndTest::init() {
    m_settings.show_logo_bitmap = 0;
    m_exits.clear();
    // A logo left by an earlier test would otherwise still be there for the "file missing" row.
    QFile::remove(m_bundle + "/Resources/logo460.png");
    // The state is stored last, when data and command already describe the challenge.
    m_block.data.store(strdup("0A1B"));
    m_block.command.store(SSHHANDLER_CMD_AUTH_RESPONSE);
    m_block.state.store(SSHHANDLER_CMDSTATE_WAITING);
}

void AuthWndTest::cleanup() {
    // The window goes first, so that none is open when its challenge is freed. This close must not
    // count as the user's, or the check below would fail.
    AuthWnd::sharedAuthWnd()->killWindow();
    std::free(m_block.data.exchange(nullptr));
    QCOMPARE(m_exits, QList<int>{});
}

void AuthWndTest::openWindow(int type) {
    // The window gets the same pointer that lies in the block, as with a real challenge, so tests
    // can later compare addresses to see whether the block was touched.
    AuthWnd::sharedAuthWnd()->initWithAuthType(type, static_cast<const char *>(m_block.data.load()));
    QVERIFY(pane());
    QVERIFY(QTest::qWaitForWindowExposed(pane()));
}

void AuthWndTest::writeLogo(QSize size) {
    QImage logo(size, QImage::Format_ARGB32);
    logo.fill(Qt::darkBlue);
    QVERIFY(logo.save(m_bundle + "/Resources/logo460.png"));
}

void AuthWndTest::flickerWindowWithoutLogo() {
    openWindow(0);
    // The content is 168 high: the pattern starts at 38, is 120 high and leaves 10 above it.
    QCOMPARE(pane()->geometry(), onScreen(Rect{200, 200, 460, 168}));
    QCOMPARE(pane()->windowTitle(), QString("Pelmora"));
    QVERIFY(!child<QLabel>("auth_img_view"));
    QCOMPARE(frameOf("flickerView"), (Rect{0, 38, 460, 120}));
    QCOMPARE(frameOf("pbtn"), (Rect{5, 8, 25, 25}));
    QCOMPARE(frameOf("mbtn"), (Rect{35, 8, 25, 25}));
    QCOMPARE(frameOf("lbl"), (Rect{65, 9, 200, 22}));
    QCOMPARE(frameOf("txt"), (Rect{220, 11, 160, 22}));
    QCOMPARE(frameOf("btn"), (Rect{400, 8, 60, 25}));
    QCOMPARE(child<QPushButton>("pbtn")->text(), QString("+"));
    QCOMPARE(child<QPushButton>("mbtn")->text(), QString("-"));
    QCOMPARE(child<QPushButton>("btn")->text(), QString("OK"));
    QCOMPARE(child<QLabel>("lbl")->text(), QString("Kormila response code:"));
    QCOMPARE(child<QLineEdit>("txt")->text(), QString());
    QCOMPARE(child<QLineEdit>("txt")->echoMode(), QLineEdit::Normal);
    const FlickerView *view = child<FlickerView>("flickerView");
    QVERIFY(view->renderTimer() && view->renderTimer()->isActive());
    QCOMPARE(view->GetFlickerImageClass()->scale(), 1.0f);
}

void AuthWndTest::patternIsDrawnInItsPlace() {
    // Exchanging the pointer and freeing the old one keeps a single owner of the challenge text.
    // It has to happen before openWindow, which reads the code from the block.
    std::free(m_block.data.exchange(strdup("00")));
    openWindow(0);
    const QImage shot = pane()->grab().toImage();
    QCOMPARE(shot.size(), QSize(460, 168));
    // The image counts rows from the top. The sample at y = 38 + 50 = 88 is therefore read from
    // row 168 - 1 - 88 = 79.
    auto pixel = [&](int x, int y) { return shot.pixel(x, shot.height() - 1 - y); }; // lower-left
    QCOMPARE(pixel(190, 38 + 50), qRgb(0, 0, 0));                                    // inside the third bar
    QCOMPARE(pixel(10, 38 + 30), qRgb(255, 0, 0));                                   // the left large disc
    QCOMPARE(pixel(230, 38 + 117), qRgb(255, 255, 255));                             // the picture's white ground
    // The pattern covers 120 rows from 38 up to 157, so 38 + 121 = 159 lies just outside it.
    QVERIFY(pixel(230, 38 + 121) != qRgb(255, 255, 255)); // above the picture: the window's background
}

void AuthWndTest::userResizeKeepsDistancesFromTheBottom() {
    openWindow(0);
    // In Qt's coordinates every control has to move for this to hold: the top of the text field
    // goes from 168 - 11 - 22 = 135 to 260 - 11 - 22 = 227.
    pane()->resize(520, 260);
    QCOMPARE(frameOf("flickerView"), (Rect{0, 38, 460, 120}));
    QCOMPARE(frameOf("txt"), (Rect{220, 11, 160, 22}));
    QCOMPARE(frameOf("btn"), (Rect{400, 8, 60, 25}));
}

void AuthWndTest::logoOnTop_data() {
    QTest::addColumn<int>("showLogo");
    QTest::addColumn<QSize>("file"); // an empty size: no file
    QTest::addColumn<double>("height");
    QTest::addColumn<Rect>("logo"); // zero size: no logo view
    // The logo sits on top of the plain window's 168, so its own height is simply added: 168 + 60
    // = 228.
    QTest::newRow("460x60") << 1 << QSize(460, 60) << 228.0 << Rect{0, 168, 460, 60};
    // A logo narrower than the window is centred: (460 - 300) / 2 = 80.
    QTest::newRow("narrow, centred") << 1 << QSize(300, 40) << 208.0 << Rect{80, 168, 300, 40};
    QTest::newRow("switched off") << 0 << QSize(460, 60) << 168.0 << Rect{};
    // The value 2 with a good file in place shows that the switch is compared with 1 and not
    // merely tested for non-zero.
    QTest::newRow("switch is not 1") << 2 << QSize(460, 60) << 168.0 << Rect{};
    QTest::newRow("file missing") << 1 << QSize() << 168.0 << Rect{};
}

void AuthWndTest::logoOnTop() {
    QFETCH(int, showLogo);
    QFETCH(QSize, file);
    QFETCH(double, height);
    QFETCH(Rect, logo);
    m_settings.show_logo_bitmap = static_cast<uint16_t>(showLogo);
    // QSize() is -1 x -1 and so not valid, which is how a row says that no file is to be written.
    if (file.isValid())
        writeLogo(file);
    openWindow(0);
    QCOMPARE(pane()->geometry(), onScreen(Rect{200, 200, 460, height}));
    if (logo.width > 0)
        QCOMPARE(frameOf("auth_img_view"), logo);
    else
        QVERIFY(!child<QLabel>("auth_img_view"));
    // The logo grows the window upwards, so pattern and control row keep their distance from the
    // bottom in each row of the table.
    QCOMPARE(frameOf("flickerView"), (Rect{0, 38, 460, 120}));
    QCOMPARE(frameOf("btn"), (Rect{400, 8, 60, 25}));
}

void AuthWndTest::scaleButtonsFitTheWindow_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("withLogo");
    QTest::addColumn<Rect>("windowFrame");
    QTest::addColumn<Rect>("pattern");
    QTest::addColumn<Rect>("logo");
    // One step up is a scale of 1.1: the pattern becomes 506 x 132 and widens the window. The
    // height is 35 + 132 + 23 = 190.
    QTest::newRow("+") << "pbtn" << false << Rect{200, 200, 506, 190} << Rect{0, 35, 506, 132} << Rect{};
    // One step down is 0.9: the pattern shrinks to 414 x 108 but the window keeps its width of
    // 460, so the pattern is centred at (460 - 414) / 2 = 23. The height is 35 + 108 + 23 = 166.
    QTest::newRow("-") << "mbtn" << false << Rect{200, 200, 460, 166} << Rect{23, 35, 414, 108} << Rect{};
    // The logo is not scaled. It stays 460 x 60, is centred at (506 - 460) / 2 = 23, and adds its
    // 60 to the 190 of the window without a logo.
    QTest::newRow("+ with logo") << "pbtn" << true << Rect{200, 200, 506, 250} << Rect{0, 35, 506, 132}
                                 << Rect{23, 170, 460, 60};
}

void AuthWndTest::scaleButtonsFitTheWindow() {
    QFETCH(QString, button);
    QFETCH(bool, withLogo);
    QFETCH(Rect, windowFrame);
    QFETCH(Rect, pattern);
    QFETCH(Rect, logo);
    if (withLogo) {
        m_settings.show_logo_bitmap = 1;
        writeLogo(QSize(460, 60));
    }
    openWindow(0);
    pane()->move(pane()->pos() + QPoint(30, -40)); // the user moved it: the fit moves it back
    QTest::mouseClick(child<QPushButton>(qPrintable(button)), Qt::LeftButton);
    // Polls instead of comparing once, because the window system may apply a move or resize some
    // time after the click returns.
    QTRY_COMPARE(pane()->frameGeometry(), onScreen(windowFrame));
    QCOMPARE(frameOf("flickerView"), pattern);
    if (withLogo)
        QCOMPARE(frameOf("auth_img_view"), logo);
    QCOMPARE(frameOf("btn"), (Rect{400, 8, 60, 25})); // the control row stays
    QCOMPARE(frameOf("pbtn"), (Rect{5, 8, 25, 25}));
}

// On a screen smaller than the largest scale (1426 wide), "+" stops at the last scale whose window
// fits, and a window that the user moved towards an edge comes back inside.
void AuthWndTest::largestScaleStaysOnTheScreen() {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // 1426 is 460 x 3.1. On a wider screen the limit under test would not be reached, so the test
    // fails with a clear message instead of checking nothing.
    QVERIFY2(screen.width() < 1426, "run on a screen smaller than the largest pattern");
    openWindow(0);
    KormilaFlickerImages *renderer = child<FlickerView>("flickerView")->GetFlickerImageClass();
    // Leaves about 10 pixels to the right edge. One step adds 46 pixels of width, so the first
    // click would already push the frame off the screen if nothing moved it back.
    pane()->move(screen.right() - pane()->frameGeometry().width() - 10, pane()->y());
    // 21 steps of 0.1 lead from 1.0 to 3.1, so 25 clicks go past any scale that could fit, and the
    // last ones must leave the window inside the screen as well.
    for (int i = 0; i < 25; ++i) {
        QTest::mouseClick(child<QPushButton>("pbtn"), Qt::LeftButton);
        QTRY_VERIFY2(screen.contains(pane()->frameGeometry()), qPrintable(QString("step %1: window %2 x %3 at %4, %5")
                                                                              .arg(i + 1)
                                                                              .arg(pane()->frameGeometry().width())
                                                                              .arg(pane()->frameGeometry().height())
                                                                              .arg(pane()->frameGeometry().x())
                                                                              .arg(pane()->frameGeometry().y())));
    }
    const float largest = renderer->scale();
    // Loose bounds, because the exact scale depends on the screen. They show that the clicks did
    // enlarge the pattern and that it stopped short of the top.
    QVERIFY2(largest > 1.5f && largest < 3.0f, qPrintable(QString::number(largest)));
    // The pattern is as wide as the scale says, and one step more would not have fitted.
    QTRY_COMPARE(frameOf("flickerView").width, renderer->GetSize().width);
    // The borders that the window manager adds left and right, which count against the screen's
    // width too. Both are 0 where windows have no frame.
    const QMargins decoration(pane()->geometry().left() - pane()->frameGeometry().left(), 0,
                              pane()->frameGeometry().right() - pane()->geometry().right(), 0);
    // For example, on a screen 1280 wide without borders the scale stops at 2.7 (1242 pixels),
    // since 2.8 would need 1288.
    QVERIFY(std::ceil((largest + 0.1) * 460) + decoration.left() + decoration.right() > screen.width());
    QVERIFY(child<QPushButton>("btn")->isVisible());

    // "-" still works from there, and "+" takes the window back to the largest scale.
    QTest::mouseClick(child<QPushButton>("mbtn"), Qt::LeftButton);
    QVERIFY(renderer->scale() < largest);
    QTest::mouseClick(child<QPushButton>("pbtn"), Qt::LeftButton);
    // QCOMPARE compares floats with a tolerance, so rounding from one step down and one up does
    // not matter.
    QCOMPARE(renderer->scale(), largest);
    QTRY_VERIFY(screen.contains(pane()->frameGeometry()));
}

void AuthWndTest::responseIsUpperCasedAndHandedBack() {
    openWindow(0);
    // A QPointer turns null when the widget is deleted. The controller lets go of the window at
    // once, but the deletion may come later from the event loop, so the two are checked
    // separately.
    QPointer<QWidget> window = pane();
    QTest::keyClicks(child<QLineEdit>("txt"), "ab12");
    QCOMPARE(child<QLineEdit>("txt")->text(), QString("AB12"));
    QTest::mouseClick(child<QPushButton>("btn"), Qt::LeftButton);
    QCOMPARE(m_block.state.load(), SSHHANDLER_CMDSTATE_POSTED);
    QCOMPARE(m_block.command.load(), SSHHANDLER_CMD_AUTH_RESPONSE);
    // QCOMPARE compares C strings by their text, not by address.
    QCOMPARE(static_cast<const char *>(m_block.data.load()), "AB12");
    QVERIFY(!AuthWnd::sharedAuthWnd()->authWindow());
    QTRY_VERIFY(window.isNull());
}

void AuthWndTest::returnKeyAnswersLikeOk() {
    openWindow(0);
    QTest::keyClicks(child<QLineEdit>("txt"), "x9");
    QTest::keyClick(child<QLineEdit>("txt"), Qt::Key_Return);
    QCOMPARE(m_block.state.load(), SSHHANDLER_CMDSTATE_POSTED);
    QCOMPARE(static_cast<const char *>(m_block.data.load()), "X9");
    QVERIFY(!AuthWnd::sharedAuthWnd()->authWindow());
}

void AuthWndTest::emptyResponseIsHandedBack() {
    openWindow(0);
    QTest::mouseClick(child<QPushButton>("btn"), Qt::LeftButton);
    QCOMPARE(m_block.state.load(), SSHHANDLER_CMDSTATE_POSTED);
    // An empty answer is a real, empty string; null would not be the same thing for the reader of
    // the block.
    QVERIFY(m_block.data.load());
    QCOMPARE(static_cast<const char *>(m_block.data.load()), "");
}

// As in the connect window: what cannot be sent is never in the field, so no answer is lost.
void AuthWndTest::responseOutsideAsciiIsRefusedAsTyped() {
    // Type 0 upper-cases its input and type 1 does not, so both are tried: the ASCII rule must
    // hold with either.
    for (int type : {0, 1}) {
        openWindow(type);
        auto *field = child<QLineEdit>("txt");
        QTest::keyClicks(field, "12");
        field->insert(QString::fromUtf8("\xc3\xa9")); // as if pasted
        QKeyEvent euro(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8("\xe2\x82\xac"));
        QApplication::sendEvent(field, &euro); // typed: a key whose text is outside ASCII
        QCOMPARE(field->text(), QString("12"));
        QTest::mouseClick(child<QPushButton>("btn"), Qt::LeftButton);
        QCOMPARE(m_block.state.load(), SSHHANDLER_CMDSTATE_POSTED);
        QCOMPARE(static_cast<const char *>(m_block.data.load()), "12");
        // The first pass has posted its answer, so the block is made into a waiting challenge
        // again for the next type, and the answer it held is freed.
        free(m_block.data.exchange(strdup("0A1B")));
        m_block.state.store(SSHHANDLER_CMDSTATE_WAITING);
    }
}

// Text that went around the field's rule: an alert now, the window stays, the challenge still waits.
void AuthWndTest::responseThatCannotBeSentIsSaidAtOnce() {
    QStringList alerts;
    seams::setAlertHandler([&](const QString &title, const QString &) { alerts << title; });
    openWindow(0);
    void *code = m_block.data.load();
    child<QLineEdit>("txt")->setText(QString::fromUtf8("12\xc3\xa9")); // setText is not validated
    QTest::mouseClick(child<QPushButton>("btn"), Qt::LeftButton);
    // The handler refers to the local list, so it is removed before the checks, any of which may
    // leave the function early.
    seams::setAlertHandler(nullptr);
    QCOMPARE(alerts, QStringList{"the response cannot be sent"});
    QVERIFY(AuthWnd::sharedAuthWnd()->authWindow());
    QCOMPARE(child<QLineEdit>("txt")->text(), QString());
    QCOMPARE(m_block.state.load(), SSHHANDLER_CMDSTATE_WAITING);
    // These are void pointers, so the comparison is of addresses: the challenge was neither
    // replaced nor handed over.
    QCOMPARE(m_block.data.load(), code);
}

// After the backend gave up waiting (or took an answer already), data is not the window's to free.
void AuthWndTest::nothingIsHandedBackWhenNoChallengeWaits() {
    openWindow(0);
    void *data = m_block.data.load();
    // Set after the window is open, as when the wait ends while the user is still typing.
    m_block.state.store(SSHHANDLER_CMDSTATE_IDLE);
    QTest::keyClicks(child<QLineEdit>("txt"), "12");
    QTest::mouseClick(child<QPushButton>("btn"), Qt::LeftButton);
    QCOMPARE(m_block.state.load(), SSHHANDLER_CMDSTATE_IDLE);
    QCOMPARE(m_block.data.load(), data);
}

void AuthWndTest::onlyTheUsersCloseEndsTheProgram() {
    openWindow(0);
    QPointer<QWidget> window = pane();
    AuthWnd::sharedAuthWnd()->killWindow();
    QTRY_VERIFY(window.isNull());
    QCOMPARE(m_exits, QList<int>{});
    AuthWnd::sharedAuthWnd()->killWindow(); // nothing open: harmless
    QCOMPARE(m_block.state.load(), SSHHANDLER_CMDSTATE_WAITING);

    openWindow(0);
    window = pane();
    window->close(); // the close box
    QCOMPARE(m_exits, QList<int>{0});
    QTRY_VERIFY(window.isNull());
    QCOMPARE(m_block.state.load(), SSHHANDLER_CMDSTATE_WAITING); // nothing handed back
    // The exit was expected; left in the list, it would make cleanup fail.
    m_exits.clear();
}

void AuthWndTest::aNewChallengeReplacesAnOpenWindow() {
    m_settings.show_logo_bitmap = 1;
    writeLogo(QSize(460, 60));
    openWindow(0);
    QPointer<QWidget> first = pane();
    // The next window has no logo; the first one's widgets are not deleted yet when it is built.
    m_settings.show_logo_bitmap = 0;
    // The code is a literal this time, so the second window's challenge is not the text in the
    // block.
    AuthWnd::sharedAuthWnd()->initWithAuthType(0, "3F");
    // Scaling at once, before the event loop runs, makes the new window lay itself out while the
    // old logo may still exist. Counting that logo in would give a height of 250 instead of the
    // 190 expected below.
    AuthWnd::sharedAuthWnd()->PlusBtnClicked();
    QVERIFY(pane() != first);
    QVERIFY(!child<QLabel>("auth_img_view"));
    QTRY_VERIFY(first.isNull());
    QCOMPARE(m_exits, QList<int>{});
    QTRY_COMPARE(pane()->frameGeometry(), onScreen(Rect{200, 200, 506, 190}));
}

void AuthWndTest::otherTypesShowTheRowInsideWithoutPattern() {
    for (int type : {1, 2}) {
        openWindow(type);
        // Without a pattern the content is just the control row: the button's 8 + 25 and 10 above
        // it make 43.
        QCOMPARE(pane()->geometry(), onScreen(Rect{200, 200, 460, 43}));
        QVERIFY(!child<FlickerView>("flickerView"));
        QVERIFY(!child<QPushButton>("pbtn"));
        QVERIFY(!child<QPushButton>("mbtn"));
        for (const char *name : {"lbl", "txt", "btn"}) {
            const Rect r = frameOf(name);
            QVERIFY2(r.y >= 0 && r.y + r.height <= 43 && r.x >= 0 && r.x + r.width <= 460, name);
        }
        QCOMPARE(frameOf("btn"), (Rect{400, 8, 60, 25}));
        QLineEdit *field = child<QLineEdit>("txt");
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        QTest::keyClicks(field, "ab12");
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(m_block.state.load(), SSHHANDLER_CMDSTATE_POSTED);
        QCOMPARE(static_cast<const char *>(m_block.data.load()), "ab12"); // typed as is
        // Only the state is set back. The data stays the posted "ab12", which then serves as the
        // code for the next type and is freed by cleanup.
        m_block.state.store(SSHHANDLER_CMDSTATE_WAITING);
    }
}

void AuthWndTest::escapeIsTheCloseBox() {
    openWindow(0);
    QPointer<QWidget> window = pane();
    window->activateWindow();
    // The key is sent only after the window is active, the state in which a user could press it.
    QVERIFY(QTest::qWaitForWindowActive(window));
    QTest::keyClick(child<QLineEdit>("txt"), Qt::Key_Escape);
    QCOMPARE(m_exits, QList<int>{0});
    QTRY_VERIFY(window.isNull());
    QCOMPARE(m_block.state.load(), SSHHANDLER_CMDSTATE_WAITING); // nothing handed back
    m_exits.clear();
}

// The scale buttons change the pattern but leave the typing where it was; the field has a name
// that a screen reader says.
void AuthWndTest::focusStaysInTheResponseField() {
    openWindow(0);
    auto *field = child<QLineEdit>("txt");
    QTRY_VERIFY(field->hasFocus());
    QTest::keyClicks(field, "ab");
    QTest::mouseClick(child<QPushButton>("pbtn"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>("mbtn"), Qt::LeftButton);
    QVERIFY(field->hasFocus());
    // The keys go to whatever widget has the focus, not to the field by name, so the text below
    // shows where a user's typing would really land.
    QTest::keyClicks(QApplication::focusWidget(), "12");
    QCOMPARE(field->text(), QString("AB12"));
    QCOMPARE(field->accessibleName(), QString("Kormila response code"));
    QCOMPARE(child<QLabel>("lbl")->buddy(), field);
}

// Supplies main with a QApplication. The moc file is included after it because the class with
// Q_OBJECT lives in this source file and not in a header.
QTEST_MAIN(AuthWndTest)
#include "window_test.moc"
