// SPDX-License-Identifier: MIT
// The console's private 32-bit Wine prefix, in which the driver bridge runs:
// where it lies, its lock, its making, the environment Wine is started with,
// and the COM port mapping written into its registry before Wine starts.
#ifndef TARVIK_WINEPREFIX_H
#define TARVIK_WINEPREFIX_H

#include "ports/ports.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace WinePrefix {

// COM number (1 to tarvik::ports::kPortCount) to the Linux device the
// operator assigned.
using PortMap = std::map<int, std::string>;

// Wine's helper commands: ending the server and waiting for it.
inline constexpr std::chrono::milliseconds kServerTimeout{10000};

// $XDG_DATA_HOME/tarvik/wine, or ~/.local/share/tarvik/wine; empty when
// neither XDG_DATA_HOME nor HOME is an absolute path.
std::string defaultPath();
// True when defaultPath() names a folder and no prefix is made there yet.
bool needsMaking();

// The ports the operator assigned, by TARVIK_SP_COM<n> or a ports file;
// a port left to the default (the machine's /dev/ttyS<n-1>) is unmapped.
PortMap assignedPorts(const tarvik::ports::Mappings &mappings);
// The same for the mapping ports/ resolves now: the one place where the
// operator's assignments become the prefix's ports.
PortMap assignedPorts();

// The prefix's preparation for a bridge. Each step returns what went wrong,
// as the end of "Cannot load the driver library "<path>": ...", or an empty
// text when it went well.

// Takes prefix.lock for this console, so that a second console does not
// share the first one's Wine server (whose restarts would end its bridge);
// waits a few seconds for a console that has just ended. On success
// lockFile is the lock's descriptor, held until the console ends.
std::string lock(const std::string &prefix, int &lockFile);
// Starts the prefix's watchdog: a process of its own, holding lockFile,
// that waits for the end of a pipe only the console holds and then ends
// the prefix's Wine server and waits for it. Returns the console's end of
// that pipe, or -1 when it cannot be started.
int startWatchdog(const std::string &prefix, int lockFile);
// Makes the prefix with wineboot when it has no registry yet, beside it
// and renamed once whole. Nothing is reported once the console is
// abandoned.
std::string make(const std::string &prefix, std::chrono::milliseconds timeout);
// What a bridge needs before it starts: a server still ending waited for,
// the ports written into the registry, and a server of its own that ends
// as soon as its last process has.
std::string ready(const std::string &prefix, const PortMap &ports);
// Tells the prefix's server to end, which it does once it has saved the
// registry and ended what it serves; and waits for it when wait.
void endServer(const std::string &prefix, bool wait);

// The variables Wine is started with, for the prefix at prefix.
std::vector<std::string> environment(const std::string &prefix);
// The same for making the prefix: without a display, so that Wine shows no
// window of its own while it does.
std::vector<std::string> bootEnvironment(const std::string &prefix);

// Where Wine keeps its own 32-bit Windows modules; empty when not found.
std::string moduleFolder();

// Replaces each file under prefix/drive_c/windows that is a byte-for-byte
// copy of the module of its name in modules by a symbolic link to it: Wine
// loads its own modules from their folder anyway, and the copies are most of
// a new prefix's size. Returns the bytes freed.
long long shareModules(const std::string &prefix, const std::string &modules);

// Rewrites the key Software\Wine\Ports in the registry text of a prefix's
// system.reg: COM1 to COM5 as mapped, and an unmapped port as an empty value,
// so that Wine does not give it a device of the machine's own. Other keys are
// kept as they are. Devices that are not a printable ASCII path are left
// unmapped.
std::string withPorts(const std::string &systemReg, const PortMap &ports);

// Writes the mapping into prefix/system.reg, and removes the COM links of
// an earlier start, which Wine would otherwise keep. Wine must not be
// running in the prefix. False when the registry cannot be rewritten.
bool writePorts(const std::string &prefix, const PortMap &ports);

// The Windows path (drive Z:, Wine's view of /) of an absolute Linux path.
std::string windowsPath(const std::string &linuxPath);

} // namespace WinePrefix

#endif
