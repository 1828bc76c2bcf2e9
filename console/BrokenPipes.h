// SPDX-License-Identifier: MIT
// A standard error (or any other pipe) whose reader is gone, as after
// quitting the pager the console's output was piped into, costs the writes
// to it, not the program.
#ifndef TARVIK_BROKENPIPES_H
#define TARVIK_BROKENPIPES_H

// From here on a write to such a pipe fails with EPIPE instead of raising
// SIGPIPE's default action. The programs started afterwards (the driver
// bridge, Wine) still get the default action.
void surviveBrokenPipes();

#endif
