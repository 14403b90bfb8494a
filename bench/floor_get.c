/* The floor of a durable get of one large message: SOURCE copied through a
 * small buffer into a temporary beside TARGET, flushed with fdatasync,
 * renamed over TARGET, the folder flushed; nothing else.
 *
 *   floor_get SOURCE TARGET_FOLDER TARGET_NAME */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char buffer[256 << 10];

static void fail(const char *what)
{
    perror(what);
    exit(1);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s SOURCE TARGET_FOLDER TARGET_NAME\n", argv[0]);
        return 2;
    }
    int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    int folder = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (in < 0 || folder < 0)
        fail("opening");
    char temporary[300];
    snprintf(temporary, sizeof temporary, ".%s.floor", argv[3]);
    int out = openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
        fail(temporary);
    for (;;) {
        ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0)
            fail("read");
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            ssize_t written = write(out, buffer + done, (size_t)(got - done));
            if (written < 0)
                fail("write");
            done += written;
        }
    }
    if (fdatasync(out) != 0 || close(out) != 0 ||
        renameat(folder, temporary, folder, argv[3]) != 0 || fsync(folder) != 0)
        fail("naming");
    return 0;
}
