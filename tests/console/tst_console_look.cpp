// SPDX-License-Identifier: MIT
// What the console window looks like, pixel for pixel, against the images
// of it kept in look/: idle, with the busy panel while a run starts, and
// running. Rendered on the offscreen platform in the Fusion style, with only
// the fonts setup.sh installs (the test's own fontconfig file).
//
// To make the images again after a change meant to alter the window, run
// the test with TARVIK_LOOK_WRITE set to a folder; it writes each state's
// image there instead of comparing.
#include "console/PortSelector.h"
#include "console/TextBox.h"
#include "console/frmMain.h"
#include "driver/Module1.h"
#include "tests/console/ConsoleFixture.h"
#include "twips/Twips.h"

#include <QCursor>
#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

QImage snapshot(QWidget *window)
{
    return window->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Empty when the two are the same; else how many pixels differ and where.
QString difference(const QImage &actual, const QImage &expected)
{
    if (actual.size() != expected.size())
        return u"size %1x%2, expected %3x%4"_s.arg(actual.width())
            .arg(actual.height())
            .arg(expected.width())
            .arg(expected.height());
    int count = 0;
    QRect where;
    for (int y = 0; y < actual.height(); ++y) {
        for (int x = 0; x < actual.width(); ++x) {
            if (actual.pixel(x, y) != expected.pixel(x, y)) {
                ++count;
                where |= QRect(x, y, 1, 1);
            }
        }
    }
    if (count == 0)
        return {};
    return u"%1 pixels differ, within x %2..%3, y %4..%5"_s.arg(count)
        .arg(where.left())
        .arg(where.right())
        .arg(where.top())
        .arg(where.bottom());
}

// As difference(), drawn against real; when they differ, both are kept in a
// folder that the text names.
QString differenceKept(const QImage &drawn, const QImage &real)
{
    const QString different = difference(drawn, real);
    if (different.isEmpty())
        return {};
    QTemporaryDir kept;
    kept.setAutoRemove(false);
    drawn.save(kept.filePath(u"drawn.png"_s));
    real.save(kept.filePath(u"real.png"_s));
    return u"%1; both images in %2"_s.arg(different, kept.path());
}

} // namespace

class tst_ConsoleLook : public ConsoleFixture {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pixels_data();
    void pixels();
    // Each text box, drawn by itself, against the line edit it becomes, and
    // the port selector against its editable self with its field.
    void sameAsLineEdits_data();
    void sameAsLineEdits();
    // Texts the window does not show: the ones drawn from their glyphs and
    // the ones shaped, against the line edit.
    void textBoxSameAsLineEdit_data();
    void textBoxSameAsLineEdit();

private: // NOLINT(readability-redundant-access-specifiers): the ones above are slots
    // The window's image in the state named, taken at the moment the state
    // holds.
    QImage take(const QString &state);
    void compare(const QString &state, const QImage &actual);
};

void tst_ConsoleLook::initTestCase()
{
    QApplication::setStyle(QStyleFactory::create(u"Fusion"_s));
    m_fake = loadFake(Module1::kLibraryName);
}

void tst_ConsoleLook::init()
{
    openWindow([](int) {});
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
}

void tst_ConsoleLook::cleanup()
{
    closeWindow();
}

QImage tst_ConsoleLook::take(const QString &state)
{
    QImage image;
    if (state == u"idle"_s)
        return snapshot(m_window.get());
    // A run that starts, then stops at the first Stop: the busy panel is
    // seen from inside the driver's start, the running state once the Run
    // handler waits.
    m_fake.queue("EX_Run", 1);
    m_fake.queue("EX_Stop", 1);
    if (state == u"busy"_s)
        g_runHook = [&] { image = snapshot(m_window.get()); };
    clickRunThen([&] {
        if (state == u"running"_s)
            image = snapshot(m_window.get());
        clickStop();
    });
    return image;
}

void tst_ConsoleLook::compare(const QString &state, const QImage &actual)
{
    QVERIFY2(!actual.isNull(), qPrintable(state));
    if (const QByteArray folder = qgetenv("TARVIK_LOOK_WRITE"); !folder.isEmpty()) {
        QVERIFY(actual.save(QDir(QString::fromLocal8Bit(folder)).filePath(state + u".png"_s)));
        return;
    }
    const QImage expected =
        QImage(QStringLiteral(TARVIK_LOOK_DIR "/") + state + u".png"_s).convertToFormat(QImage::Format_RGB32);
    QVERIFY2(!expected.isNull(), qPrintable(u"no image of the state %1 in " TARVIK_LOOK_DIR ""_s.arg(state)));
    const QString different = difference(actual, expected);
    if (!different.isEmpty()) {
        QTemporaryDir kept;
        kept.setAutoRemove(false);
        const QString path = kept.filePath(state + u".png"_s);
        actual.save(path);
        QFAIL(qPrintable(u"%1: %2; this run's image is %3"_s.arg(state, different, path)));
    }
}

void tst_ConsoleLook::pixels_data()
{
    QTest::addColumn<QString>("state");
    QTest::newRow("idle") << u"idle"_s;
    QTest::newRow("busy panel while starting") << u"busy"_s;
    QTest::newRow("running") << u"running"_s;
}

void tst_ConsoleLook::pixels()
{
    QFETCH(QString, state);
    compare(state, take(state));
}

void tst_ConsoleLook::sameAsLineEdits_data()
{
    QTest::addColumn<QString>("style");
    QTest::addColumn<QString>("state");
    for (const QString &style : {u"Fusion"_s, u"Windows"_s}) {
        for (const QString &state : {u"idle"_s, u"running"_s})
            QTest::newRow(qPrintable(style + u", "_s + state)) << style << state;
    }
}

void tst_ConsoleLook::sameAsLineEdits()
{
    QFETCH(QString, style);
    QFETCH(QString, state);
    QApplication::setStyle(QStyleFactory::create(style));
    const auto restore = qScopeGuard([] { QApplication::setStyle(QStyleFactory::create(u"Fusion"_s)); });
    closeWindow();
    openWindow([](int) {});
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));

    const QList<TextBox *> boxes = m_window->findChildren<TextBox *>();
    QCOMPARE(boxes.size(), 8);
    auto *selector = control<PortSelector>("ComboCOM");
    QImage drawn;
    QImage real;
    const auto look = [&] {
        for (TextBox *box : boxes)
            QVERIFY2(!box->hasLineEdit(), qPrintable(box->objectName()));
        QVERIFY(!selector->hasField());
        drawn = snapshot(m_window.get());
        for (TextBox *box : boxes)
            box->lineEdit();
        selector->field();
        real = snapshot(m_window.get());
    };
    if (state == u"idle"_s) {
        look();
    } else {
        m_fake.queue("EX_Run", 1);
        m_fake.queue("EX_Stop", 1);
        clickRunThen([&] {
            look();
            clickStop();
        });
    }
    QVERIFY(!drawn.isNull());
    const QString different = differenceKept(drawn, real);
    QVERIFY2(different.isEmpty(), qPrintable(different));
}

void tst_ConsoleLook::textBoxSameAsLineEdit_data()
{
    QTest::addColumn<QString>("style");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("bold");
    for (const QString &style : {u"Fusion"_s, u"Windows"_s}) {
        const auto row = [&](const char *name, const QString &text, bool bold) {
            QTest::newRow(qPrintable(style + u", "_s + QLatin1StringView(name))) << style << text << bold;
        };
        row("kerned pairs", u"AVATAR To Ty Wa yo. LT"_s, false);
        row("kerned pairs, bold", u"AVATAR To Ty Wa yo. LT"_s, true);
        row("letters a face may join", u"office fluff fjord"_s, false);
        row("beyond ASCII", u"Gr\u00FC\u00DFe \u03A9 \u2014 na\u00EFve"_s, true);
    }
}

void tst_ConsoleLook::textBoxSameAsLineEdit()
{
    QFETCH(QString, style);
    QFETCH(QString, text);
    QFETCH(bool, bold);
    QApplication::setStyle(QStyleFactory::create(style));
    const auto restore = qScopeGuard([] { QApplication::setStyle(QStyleFactory::create(u"Fusion"_s)); });
    QWidget window;
    window.resize(320, 40);
    window.setFont(Twips::font("MS Sans Serif", 8.25, bold));
    auto *box = new TextBox(text, true, true, &window);
    box->setGeometry(5, 5, 300, 25);
    // The focus is elsewhere, as in the window at start.
    auto *other = new QPushButton(&window);
    other->setGeometry(310, 5, 5, 5);
    other->setFocus();
    // Nor is the pointer over it.
    window.move(300, 300);
    QCursor::setPos(5, 5);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!box->hasLineEdit());
    const QImage drawn = snapshot(&window);
    box->lineEdit();
    const QImage real = snapshot(&window);
    const QString different = differenceKept(drawn, real);
    QVERIFY2(different.isEmpty(), qPrintable(different));
}

QTEST_MAIN(tst_ConsoleLook)
#include "tst_console_look.moc"
