// SPDX-License-Identifier: MIT
// Linked into tarvik-sp-probe, whose exported open() the driver library it
// loads binds to: the machine's ports file /etc/tarvik/ports.conf is read
// from $TARVIK_TEST_MACHINE_PORTS instead, or not at all when that is unset,
// so that the tests reach the machine-wide layer of the real library
// without writing to /etc, and a file the machine has never leaks in.
#undef _FORTIFY_SOURCE
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>

namespace {

using OpenFunction = int (*)(const char *, int, ...);

const char *redirected(const char *path)
{
    if (!path || std::strcmp(path, "/etc/tarvik/ports.conf") != 0)
        return path;
    const char *replacement = std::getenv("TARVIK_TEST_MACHINE_PORTS");
    return replacement != nullptr && *replacement != '\0' ? replacement : "/nonexistent/tarvik-test/ports.conf";
}

int forward(const char *name, const char *path, int flags, va_list arguments)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        mode = va_arg(arguments, mode_t);
    const auto real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, name));
    return real(redirected(path), flags, mode);
}

} // namespace

// The names are the C library's to choose in its own declarations.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int open(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = forward("open", path, flags, arguments);
    va_end(arguments);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = forward("open64", path, flags, arguments);
    va_end(arguments);
    return fd;
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
