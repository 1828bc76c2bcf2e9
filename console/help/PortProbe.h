// SPDX-License-Identifier: MIT
// What the HELP window tells about a serial device: whether it exists, is
// a terminal, may be opened by this user (and which group would let it),
// and which programs hold it. It never opens a device: opening a serial
// port raises DTR, which resets many boards and throws the program using
// it off its stride. Permission comes from the file's mode, owner and the
// user's groups, use from /proc/*/fd and the UUCP lock files.
#ifndef TARVIK_PORTPROBE_H
#define TARVIK_PORTPROBE_H

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace PortProbe {

// A program that has the device open, or named in its lock file.
struct Holder {
    pid_t pid = 0;
    QString name; // its command name; empty where /proc does not tell
    bool operator==(const Holder &other) const { return pid == other.pid && name == other.name; }
};

struct State {
    bool exists = false;
    bool mayOpen = false;
    // The group that owns the device, when membership of it would give
    // this user access; empty otherwise.
    QString group;
    bool busy = false;
    QList<Holder> holders; // by process id
    // Some processes' open files could not be read (other users'): one of
    // them may hold the device unseen.
    bool othersUnseen = false;
    QString error; // why it may not be opened, for the other cases
};

// Where the UUCP lock files lie, and where /proc is: the tests' own folders.
struct Places {
    QString proc = QStringLiteral("/proc");
    QStringList lockFolders{QStringLiteral("/run/lock"), QStringLiteral("/var/lock")};
};

// Looks at the device without opening it.
State probe(const QString &device, const Places &places = Places());

// "yes: minicom (pid 4711)", "no", or "-" when it does not exist.
QString inUseText(const State &state);

// Empty when path may be written into the ports file as a device: an
// absolute path without spaces to a character device that is a terminal.
// Otherwise the reason, for the operator.
QString checkAssignable(const QString &path);

// The name in byIdFolder that leads to the same device as path, so that an
// assignment survives re-plugging; empty when there is none.
QString byIdName(const QString &path, const QString &byIdFolder = QStringLiteral("/dev/serial/by-id"));

} // namespace PortProbe

#endif
