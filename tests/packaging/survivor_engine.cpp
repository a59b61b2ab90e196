/* SPDX-License-Identifier: MIT */
/* An engine that no stop by its user can end. Set-user-ID root, it makes root
 * its real and saved user too, so that neither its launcher nor an init script
 * run by that user may signal it, and it ignores SIGTERM. It says through the
 * FIFO $ENGINE_FIFOS/ready that it runs, then waits for ever. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main()
{
    if (setresuid(0, 0, 0) != 0)
        return 1;
    signal(SIGTERM, SIG_IGN);
    const char *fifos = getenv("ENGINE_FIFOS");
    if (fifos == nullptr)
        return 1;
    char ready[4096];
    snprintf(ready, sizeof ready, "%s/ready", fifos);
    int fd = open(ready, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "ready\n", 6) != 6)
        return 1;
    close(fd);
    for (;;)
        pause();
}
