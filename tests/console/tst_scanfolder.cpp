// SPDX-License-Identifier: MIT
// Where a session's scan logs go: the desktop menu's default folder, the
// variables that take precedence over it, the folder HELP names, and HELP's
// way to the scan viewer on it.
#include "console/help/frmHelp.h"
#include "console/session/ScanFolder.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

class tst_ScanFolder : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void documentsDefault_data();
    void documentsDefault();
    void logDirTakesPrecedence();
    void unmakeableFolderStillNamed();
    void helpNamesTheFolder_data();
    void helpNamesTheFolder();
    void helpStartsTheViewer();

private: // NOLINT(readability-redundant-access-specifiers): the ones above are slots
    // A home folder of its own for each case, with the desktop's user folders
    // read from its .config.
    std::unique_ptr<QTemporaryDir> m_home;
    QString home(const QString &path = {}) const { return QDir(m_home->path()).filePath(path); }
    void makeFolders(const QStringList &folders) const;
};

void tst_ScanFolder::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    qputenv("HOME", QFile::encodeName(m_home->path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home(u".config"_s)));
    qunsetenv("XDG_DOCUMENTS_DIR");
    qunsetenv("TARVIK_SP_LOGDIR");
}

void tst_ScanFolder::cleanup()
{
    qunsetenv("TARVIK_SP_LOGDIR");
    qunsetenv("XDG_DOCUMENTS_DIR");
}

void tst_ScanFolder::makeFolders(const QStringList &folders) const
{
    for (const QString &folder : folders)
        QVERIFY(QDir().mkpath(home(folder)));
}

void tst_ScanFolder::documentsDefault_data()
{
    QTest::addColumn<QStringList>("folders");       // made in the home folder first
    QTest::addColumn<QString>("userDirs");          // .config/user-dirs.dirs, if any
    QTest::addColumn<QString>("documentsVariable"); // XDG_DOCUMENTS_DIR, "~" standing for the home folder
    QTest::addColumn<QString>("expected");          // in the home folder

    QTest::newRow("no documents folder") << QStringList{} << QString() << QString() << u"Tarvik"_s;
    QTest::newRow("~/Documents, the usual one")
        << QStringList{u"Documents"_s} << QString() << QString() << u"Documents/Tarvik"_s;
    QTest::newRow("user-dirs.dirs names another")
        << QStringList{u"Documents"_s, u"Papers"_s} << u"XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"_s << QString()
        << u"Papers/Tarvik"_s;
    QTest::newRow("user-dirs.dirs names one that is missing")
        << QStringList{} << u"XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"_s << QString() << u"Tarvik"_s;
    QTest::newRow("user-dirs.dirs has none: the home folder")
        << QStringList{u"Documents"_s} << u"XDG_DOCUMENTS_DIR=\"$HOME/\"\n"_s << QString() << u"Tarvik"_s;
    QTest::newRow("XDG_DOCUMENTS_DIR before user-dirs.dirs")
        << QStringList{u"Papers"_s, u"Notes"_s} << u"XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"_s << u"~/Notes"_s
        << u"Notes/Tarvik"_s;
    QTest::newRow("XDG_DOCUMENTS_DIR relative: not taken")
        << QStringList{u"Documents"_s, u"Notes"_s} << QString() << u"Notes"_s << u"Documents/Tarvik"_s;
}

void tst_ScanFolder::documentsDefault()
{
    QFETCH(QStringList, folders);
    QFETCH(QString, userDirs);
    QFETCH(QString, documentsVariable);
    QFETCH(QString, expected);
    makeFolders(folders);
    if (!userDirs.isEmpty()) {
        QVERIFY(QDir().mkpath(home(u".config"_s)));
        QFile file(home(u".config/user-dirs.dirs"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(userDirs.toUtf8());
    }
    if (!documentsVariable.isEmpty())
        qputenv("XDG_DOCUMENTS_DIR", documentsVariable.replace(u"~"_s, m_home->path()).toLocal8Bit());

    QCOMPARE(ScanFolder::documentsDefault(), home(expected));
    QString error;
    QVERIFY(ScanFolder::useDocumentsDefault(error));
    QCOMPARE(qEnvironmentVariable("TARVIK_SP_LOGDIR"), home(expected));
    QVERIFY2(QFileInfo(home(expected)).isDir(), "the folder is made");
    QCOMPARE(ScanFolder::current(), home(expected));
}

void tst_ScanFolder::logDirTakesPrecedence()
{
    makeFolders({u"Documents"_s, u"scans"_s});
    qputenv("TARVIK_SP_LOGDIR", QFile::encodeName(home(u"scans"_s)));
    QString error;
    QVERIFY(ScanFolder::useDocumentsDefault(error));
    QCOMPARE(qEnvironmentVariable("TARVIK_SP_LOGDIR"), home(u"scans"_s));
    QVERIFY2(!QFileInfo::exists(home(u"Documents/Tarvik"_s)), "no folder is made in the documents");
}

void tst_ScanFolder::unmakeableFolderStillNamed()
{
    // A file where the folder would go.
    QFile blocker(home(u"Tarvik"_s));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString error;
    QVERIFY(!ScanFolder::useDocumentsDefault(error));
    QCOMPARE(error, u"cannot make the scan-log folder %1"_s.arg(home(u"Tarvik"_s)));
    // A run then fails to make its scan log, rather than writing it to the
    // working folder.
    QCOMPARE(qEnvironmentVariable("TARVIK_SP_LOGDIR"), home(u"Tarvik"_s));
}

void tst_ScanFolder::helpNamesTheFolder_data()
{
    QTest::addColumn<QString>("logDir"); // TARVIK_SP_LOGDIR, relative to the home folder
    QTest::addColumn<QString>("shown");  // relative to the home folder; empty for the working folder
    QTest::addColumn<bool>("quoted");    // the viewer's command line quotes it for a shell
    QTest::newRow("TARVIK_SP_LOGDIR") << u"scans"_s << u"scans"_s << false;
    QTest::newRow("TARVIK_SP_LOGDIR with a trailing slash") << u"scans/"_s << u"scans"_s << false;
    QTest::newRow("the working folder") << QString() << QString() << false;
    QTest::newRow("a folder a shell would split") << u"scans of 'today'"_s << u"scans of 'today'"_s << true;
}

void tst_ScanFolder::helpNamesTheFolder()
{
    QFETCH(QString, logDir);
    QFETCH(QString, shown);
    QFETCH(bool, quoted);
    makeFolders({u"scans"_s, u"scans of 'today'"_s});
    if (!logDir.isEmpty())
        qputenv("TARVIK_SP_LOGDIR", QFile::encodeName(home(logDir)));
    const QString folder = shown.isEmpty() ? QDir::currentPath() : home(shown);
    frmHelp help;
    const auto *line = help.findChild<QLabel *>(u"lblScanFolder"_s);
    QVERIFY(line);
    QCOMPARE(line->text(), u"This session's scan logs go to: "_s + folder);
    const auto *viewer = help.findChild<QLabel *>(u"lblScanViewer"_s);
    QVERIFY(viewer);
    const QString argument = quoted ? u"'"_s + QString(folder).replace(u"'"_s, u"'\\''"_s) + u"'"_s : folder;
    QCOMPARE(viewer->text(), u"To see the data as it is acquired: tarvik-view --follow "_s + argument);
}

// The button starts the viewer beside the console's executable with the
// folder as one argument; without that program, the line says so.
void tst_ScanFolder::helpStartsTheViewer()
{
    const QString folder = home(u"scans; rm -rf x"_s);
    makeFolders({u"scans; rm -rf x"_s});
    qputenv("TARVIK_SP_LOGDIR", QFile::encodeName(folder));
    const QString fake = QDir(QCoreApplication::applicationDirPath()).filePath(u"tarvik-view"_s);
    QFile::remove(fake);
    {
        frmHelp help;
        help.findChild<QPushButton *>(u"btnScanViewer"_s)->click();
        QVERIFY(help.findChild<QLabel *>(u"lblScanViewer"_s)->text().endsWith(u" is not there)"_s));
    }
    const QString said = home(u"arguments"_s);
    qputenv("FAKE_VIEWER_OUT", QFile::encodeName(said));
    QFile script(fake);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FAKE_VIEWER_OUT.part\" && mv \"$FAKE_VIEWER_OUT.part\" "
                 "\"$FAKE_VIEWER_OUT\"\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    frmHelp help;
    help.findChild<QPushButton *>(u"btnScanViewer"_s)->click();
    QTRY_VERIFY(QFile::exists(said));
    QFile::remove(fake);
    QFile arguments(said);
    QVERIFY(arguments.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(arguments.readAll()), u"--follow\n"_s + folder + u"\n"_s);
}

QTEST_MAIN(tst_ScanFolder)
#include "tst_scanfolder.moc"
