/* The floor of a non-persistent put: each input file read whole, then
 * written into a new file with no name in FOLDER and named there once
 * whole, and nothing else: no lock, no index, no checksum.
 *
 *   floor_put FOLDER PREFIX FILE...
 *
 * The files are named PREFIX-1, PREFIX-2 and so on.  Exits 1 at the first
 * failure. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static char data[1 << 20];

static void fail(const char *what)
{
    perror(what);
    exit(1);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s FOLDER PREFIX FILE...\n", argv[0]);
        return 2;
    }
    int folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        fail(argv[1]);
    for (int i = 3; i < argc; i++) {
        int in = open(argv[i], O_RDONLY | O_CLOEXEC);
        struct stat info;
        if (in < 0 || fstat(in, &info) != 0 || info.st_size > (off_t)sizeof data ||
            read(in, data, (size_t)info.st_size) != info.st_size || close(in) != 0)
            fail(argv[i]);
        int out = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (out < 0 || write(out, data, (size_t)info.st_size) != info.st_size)
            fail("writing a new file");
        char path[64];
        char name[256];
        snprintf(path, sizeof path, "/proc/self/fd/%d", out);
        snprintf(name, sizeof name, "%s-%d", argv[2], i - 2);
        if (linkat(AT_FDCWD, path, folder, name, AT_SYMLINK_FOLLOW) != 0 || close(out) != 0)
            fail(name);
    }
    return 0;
}
