// SPDX-License-Identifier: MIT
// SIGTERM, SIGHUP and SIGINT turned into a Qt signal on the GUI thread, so
// that the program can end as EXIT does instead of being killed.
#ifndef TARVIK_TERMINATIONSIGNALS_H
#define TARVIK_TERMINATIONSIGNALS_H

#include <QObject>

class QSocketNotifier;

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; one instance at a time. Destroying it does not
    // put the default actions back: later signals are absorbed until the
    // process has ended, its libraries' teardown at exit included.
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

signals:
    // Emitted from the event loop, once for each signal delivered.
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
};

#endif
