// SPDX-License-Identifier: MIT
// The wait at the program's end for Qt's D-Bus thread: it returns once such
// a thread has left the process, not merely finished its work, gives up
// after its timeout on one that stays, and costs nothing when there is none.
#include "console/QtThreadsAtExit.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <pthread.h>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// How many threads of this process are named NAME, read independently of
// the code under test.
int threadsNamed(const std::string &name)
{
    int count = 0;
    DIR *const tasks = ::opendir("/proc/self/task");
    while (const dirent *entry = tasks ? ::readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (entry->d_name[0] != '.' && std::getline(comm, line) && line == name)
            ++count;
    }
    if (tasks)
        ::closedir(tasks);
    return count;
}

} // namespace

class tst_ThreadsAtExit : public QObject {
    Q_OBJECT
private slots:
    void waitsForTheThread_data();
    void waitsForTheThread();
};

void tst_ThreadsAtExit::waitsForTheThread_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("lingerMs");
    QTest::addColumn<bool>("ends");
    // Its work done, the thread takes a while to leave: the wait outlasts it.
    QTest::newRow("the D-Bus thread, leaving") << "QDBusConnection" << 300 << true;
    QTest::newRow("the D-Bus thread, staying") << "QDBusConnection" << 1500 << false;
    // Another of Qt's threads, which stays at exit, is not waited for.
    QTest::newRow("the X event thread") << "QXcbEventQueue" << 1500 << true;
}

void tst_ThreadsAtExit::waitsForTheThread()
{
    QFETCH(QString, name);
    QFETCH(int, lingerMs);
    QFETCH(bool, ends);
    const std::string threadName = name.toStdString();
    std::atomic<bool> named{false};
    std::thread thread([&] {
        ::pthread_setname_np(::pthread_self(), threadName.c_str());
        named = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
    });
    while (!named)
        std::this_thread::yield();
    QCOMPARE(threadsNamed(threadName), 1);

    const bool left = QtThreadsAtExit::waitForDbusThread(1s);
    const int remaining = threadsNamed(threadName);
    thread.join();
    QCOMPARE(left, ends);
    if (threadName == "QDBusConnection")
        QCOMPARE(remaining, ends ? 0 : 1);
}

QTEST_GUILESS_MAIN(tst_ThreadsAtExit)
#include "tst_threads_at_exit.moc"
