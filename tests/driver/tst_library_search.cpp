// SPDX-License-Identifier: MIT
// The console's search for the driver library: which folders it looks in,
// in which order, and which file it takes, on real folders; nothing is
// loaded.
#include "driver/LibrarySearch.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Keeps order and duplicates, so comparing the result also checks the order of the search.
QStringList toQt(const std::vector<std::string> &folders)
{
    QStringList list;
    for (const std::string &folder : folders)
        list << QString::fromStdString(folder);
    return list;
}

} // namespace

// QtTest runs the private slots in turn, and calls a slot's _data partner first to fill its rows.
// The folders() pair checks the list of folders from strings alone; the search() pair checks the
// file taken from a real tree.
class tst_LibrarySearch : public QObject {
    Q_OBJECT

private slots:
    void folders_data();
    void folders();
    void search_data();
    void search();
    void workingFolderNeverSearched();
    void executableFolder();
};

void tst_LibrarySearch::folders_data()
{
    QTest::addColumn<QString>("libraryPath");
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QStringList>("expected");

    // What an executable folder of /opt/t/bin adds: the folder itself, then lib/tarvik and lib
    // beside it. It follows the library path's own entries.
    const QStringList installed{u"/opt/t/bin"_s, u"/opt/t/lib/tarvik"_s, u"/opt/t/lib"_s};
    QTest::newRow("unset") << QString() << u"/opt/t/bin"_s << installed;
    QTest::newRow("absolute entries first, in order")
        << u"/b:/a"_s << u"/opt/t/bin"_s << QStringList{u"/b"_s, u"/a"_s} + installed;
    // What `export LD_LIBRARY_PATH=$LD_LIBRARY_PATH:/x` makes when it was unset.
    QTest::newRow("empty entries are the working folder: left out")
        << u":/x::"_s << u"/opt/t/bin"_s << QStringList{u"/x"_s} + installed;
    // Of the five entries only /z starts at the root, so it alone is kept.
    QTest::newRow("relative entries: left out")
        << u".:lib:./x:../y:/z"_s << u"/opt/t/bin"_s << QStringList{u"/z"_s} + installed;
    QTest::newRow("semicolons separate too")
        << u"/a;/b"_s << u"/opt/t/bin"_s << QStringList{u"/a"_s, u"/b"_s} + installed;
    // The first two entries both reduce to /a/b, kept once. The third reduces to /opt/t/bin, which
    // the executable's folder names again, so four folders remain, not six.
    QTest::newRow("spelled plainly, each once")
        << u"/a/./b/:/a/b:/c/../opt/t/bin//"_s << u"/opt/t/bin"_s << QStringList{u"/a/b"_s} + installed;
    // The root has no parent, so its lib folders are sought in the root itself, with no doubled
    // slash.
    QTest::newRow("executable in the root folder")
        << QString() << u"/"_s << QStringList{u"/"_s, u"/lib/tarvik"_s, u"/lib"_s};
    // With no executable folder there is nothing to derive the lib folders from, so none of the
    // three is added.
    QTest::newRow("executable folder unknown") << u"/a"_s << QString() << QStringList{u"/a"_s};
}

// The folders named in the rows are never created here: the list must not depend on what is on the
// disk.
void tst_LibrarySearch::folders()
{
    QFETCH(QString, libraryPath);
    QFETCH(QString, executable);
    QFETCH(QStringList, expected);
    QCOMPARE(toQt(LibrarySearch::folders(libraryPath.toStdString(), executable.toStdString())), expected);
}

void tst_LibrarySearch::search_data()
{
    // A fixture tree: env/ stands for an LD_LIBRARY_PATH folder, app/bin for
    // the executable's folder, app/lib/tarvik and app/lib for the installed
    // library folders. "planted" lists where a file is put ("dir:" makes a
    // folder of that name instead of a file).
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("planted");
    QTest::addColumn<QString>("found");
    // How many folders, counted from env in search order, must be reported as searched. The folder
    // with the find counts too.
    QTest::addColumn<int>("foldersSearched");

    const QStringList so{u"Tarvik_SP.so"_s};
    QTest::newRow("LD_LIBRARY_PATH before the executable's folder")
        << so << QStringList{u"env/Tarvik_SP.so"_s, u"app/bin/Tarvik_SP.so"_s} << u"env/Tarvik_SP.so"_s << 1;
    QTest::newRow("the executable's folder")
        << so << QStringList{u"app/bin/Tarvik_SP.so"_s, u"app/lib/Tarvik_SP.so"_s} << u"app/bin/Tarvik_SP.so"_s << 2;
    QTest::newRow("lib/tarvik before lib")
        << so << QStringList{u"app/lib/Tarvik_SP.so"_s, u"app/lib/tarvik/Tarvik_SP.so"_s}
        << u"app/lib/tarvik/Tarvik_SP.so"_s << 3;
    QTest::newRow("lib last") << so << QStringList{u"app/lib/Tarvik_SP.so"_s} << u"app/lib/Tarvik_SP.so"_s << 4;
    QTest::newRow("a folder of that name is passed over")
        << so << QStringList{u"dir:env/Tarvik_SP.so"_s, u"app/lib/Tarvik_SP.so"_s} << u"app/lib/Tarvik_SP.so"_s << 4;
    QTest::newRow("nowhere") << so << QStringList{} << QString() << 4;
    // The second name in app/bin wins over the first name in app/lib/tarvik, so the search ends
    // after two folders.
    QTest::newRow("every name in a folder before the next folder")
        << QStringList{u"Tarvik_SP.so"_s, u"Tarvik_SP.dll"_s}
        << QStringList{u"app/bin/Tarvik_SP.dll"_s, u"app/lib/tarvik/Tarvik_SP.so"_s} << u"app/bin/Tarvik_SP.dll"_s << 2;
}

void tst_LibrarySearch::search()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, planted);
    QFETCH(QString, found);
    QFETCH(int, foldersSearched);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    QDir dir(root.path());
    // app/lib comes into being as the parent of app/lib/tarvik, so all four folders exist in every
    // row.
    for (const char *folder : {"env", "app/bin", "app/lib/tarvik"})
        QVERIFY(dir.mkpath(QString::fromLatin1(folder)));
    for (const QString &item : planted) {
        if (item.startsWith(u"dir:"_s)) {
            QVERIFY(dir.mkpath(item.mid(4)));
        } else {
            QFile file(dir.filePath(item));
            // Opening for writing is enough to create the file; it stays empty, since only its
            // place and kind matter.
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }
    std::vector<std::string> fileNames;
    for (const QString &name : names)
        fileNames.push_back(name.toStdString());

    const LibrarySearch::Result result = LibrarySearch::search(fileNames, dir.filePath(u"env"_s).toStdString(),
                                                               dir.filePath(u"app/bin"_s).toStdString());
    const QStringList all{dir.filePath(u"env"_s), dir.filePath(u"app/bin"_s), dir.filePath(u"app/lib/tarvik"_s),
                          dir.filePath(u"app/lib"_s)};
    // A count of 2 expects env and app/bin only: the search must stop at its first find.
    QCOMPARE(toQt(result.searched), all.mid(0, foldersSearched));
    // An empty name is kept apart because filePath() would turn it into the path of the root
    // folder.
    QCOMPARE(QString::fromStdString(result.found), found.isEmpty() ? QString() : dir.filePath(found));
}

void tst_LibrarySearch::workingFolderNeverSearched()
{
    // A library in the working folder, named by every kind of entry that
    // means the working folder to the dynamic linker.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    QFile planted(work.filePath(u"Tarvik_SP.so"_s));
    QVERIFY(planted.open(QIODevice::WriteOnly));
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    // The entries are empty, ".", "./" and empty again. The executable's folder does not exist, so
    // the planted file could only be found through the working folder.
    const LibrarySearch::Result result = LibrarySearch::search({"Tarvik_SP.so"}, ":.:./:", "/nonexistent/bin");
    // The working folder belongs to the whole process, so it is put back before the checks below,
    // which leave the function when they fail.
    QVERIFY(QDir::setCurrent(before));
    QCOMPARE(QString::fromStdString(result.found), QString());
    QCOMPARE(toQt(result.searched),
             (QStringList{u"/nonexistent/bin"_s, u"/nonexistent/lib/tarvik"_s, u"/nonexistent/lib"_s}));
}

void tst_LibrarySearch::executableFolder()
{
    // This test program's own folder, as the build put it there.
    QCOMPARE(QString::fromStdString(LibrarySearch::executableFolder()), QCoreApplication::applicationDirPath());
}

// Creates a QCoreApplication without a GUI, which applicationDirPath() needs.
QTEST_GUILESS_MAIN(tst_LibrarySearch)
#include "tst_library_search.moc"
