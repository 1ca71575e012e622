// The errno values callers see as numbers in the public headers: the code
// writes the <cerrno> names, and these pin that the names mean those numbers.
#pragma once

#include <cerrno>

static_assert(EPERM == 1);
static_assert(ENOENT == 2);
static_assert(E2BIG == 7);
static_assert(EBADF == 9);
static_assert(EAGAIN == 11);
static_assert(ENOMEM == 12);
static_assert(EFAULT == 14);
static_assert(EBUSY == 16);
static_assert(EEXIST == 17);
static_assert(EINVAL == 22);
static_assert(ENOSPC == 28);
static_assert(EPIPE == 32);
static_assert(EDEADLK == 35);
static_assert(ENOSYS == 38);
static_assert(ELOOP == 40);
static_assert(EOPNOTSUPP == 95);
