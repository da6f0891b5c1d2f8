// Preloaded into a fuzz target to play a machine that allows no new namespace.
#include <errno.h>

int unshare(int flags)
{
    (void)flags;
    errno = EPERM;
    return -1;
}
