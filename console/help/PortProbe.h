// SPDX-License-Identifier: MIT
// What the HELP window tells about a serial device: whether it exists, is
// a terminal, may be opened by this user (and which group would let it),
// and whether another program holds it. Kept out of the widgets: it opens
// devices.
#ifndef TARVIK_PORTPROBE_H
#define TARVIK_PORTPROBE_H

#include <QString>

namespace PortProbe {

struct State {
    bool exists = false;
    bool mayOpen = false;
    // The group that owns the device, when membership of it would give
    // this user access; empty otherwise.
    QString group;
    bool busy = false;
    QString error; // why it could not be opened, for the other cases
};

// Opens the device for a moment (without becoming its controlling terminal
// and without waiting for a carrier) to learn what only an open tells.
State probe(const QString &device);

// Empty when path may be written into the ports file as a device: an
// absolute path without spaces to a character device that is a terminal.
// Otherwise the reason, for the operator.
QString checkAssignable(const QString &path);

// The name in byIdFolder that leads to the same device as path, so that an
// assignment survives re-plugging; empty when there is none.
QString byIdName(const QString &path, const QString &byIdFolder = QStringLiteral("/dev/serial/by-id"));

} // namespace PortProbe

#endif
