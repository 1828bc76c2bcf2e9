// SPDX-License-Identifier: MIT
// The driver's state behind the entry points: the chosen port, the
// averaging, and the run. exports.cpp holds the one instance the library
// has; its destructor ends a run the program left active when it exits.
#ifndef TARVIK_SP_DRIVER_H
#define TARVIK_SP_DRIVER_H

#include <memory>
#include <mutex>

namespace tarvik::sp {

class Run;

class Driver {
public:
    Driver();
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;
    ~Driver();

    bool run();
    bool stop();
    bool setPort(int index);
    bool setAverage(int average);

private:
    // Joins a run that has ended by itself and releases what it held.
    void releaseEndedRun();

    std::mutex mutex_; //!< Serialises the entry points and the teardown; protects all below
    int portIndex_ = 0;
    int average_ = 0;          // 0: never set, the instrument keeps its own
    std::unique_ptr<Run> run_; // the active run, or one that ended by itself
};

} // namespace tarvik::sp

#endif
