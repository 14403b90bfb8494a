/* The floor of a drain into a folder: for each input file, its data and a
 * descriptor line of DESCRIPTOR_BYTES written as two new files, each flushed
 * and named once whole, the folder flushed after the second, as get --all
 * --output-dir writes them; nothing else.
 *
 *   floor_drain FOLDER DESCRIPTOR_BYTES FILE... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char data[1 << 20];
static char descriptor[8192];

static void fail(const char *what)
{
    perror(what);
    exit(1);
}

static void newFile(int folder, const char *name, const char *bytes, size_t length)
{
    int out = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (out < 0 || write(out, bytes, length) != (ssize_t)length || fsync(out) != 0)
        fail("writing a new file");
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", out);
    if (linkat(AT_FDCWD, path, folder, name, AT_SYMLINK_FOLLOW) != 0 || close(out) != 0)
        fail(name);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s FOLDER DESCRIPTOR_BYTES FILE...\n", argv[0]);
        return 2;
    }
    int folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t descriptorLength = (size_t)strtoul(argv[2], NULL, 10);
    if (folder < 0 || descriptorLength > sizeof descriptor)
        fail(argv[1]);
    memset(descriptor, 'd', descriptorLength);
    for (int i = 3; i < argc; i++) {
        int in = open(argv[i], O_RDONLY | O_CLOEXEC);
        struct stat info;
        if (in < 0 || fstat(in, &info) != 0 || info.st_size > (off_t)sizeof data ||
            read(in, data, (size_t)info.st_size) != info.st_size || close(in) != 0)
            fail(argv[i]);
        char name[64];
        snprintf(name, sizeof name, "%d", i - 2);
        newFile(folder, name, data, (size_t)info.st_size);
        snprintf(name, sizeof name, "%d.json", i - 2);
        newFile(folder, name, descriptor, descriptorLength);
        if (fsync(folder) != 0)
            fail("fsync of the folder");
    }
    return 0;
}
