// SPDX-License-Identifier: MIT
// One step of the Run handler's wait: dispatches the next events.
#ifndef TARVIK_RUNWAIT_H
#define TARVIK_RUNWAIT_H

namespace RunWait {

// Blocks until events arrive, then dispatches them. The benchmarks' spinning
// reference build links a polling version in its place.
void step();

} // namespace RunWait

#endif
