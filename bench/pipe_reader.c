/* The throughput anchor of the end-to-end flood: a plain pipe reader that takes its standard
 * input at the pipe's own pace (one read(2) of READ_BYTES at a time, 128 KiB by default, as cat
 * reads) and, at the end of input, writes "FIRST_NS LAST_NS BYTES READS" into TIMES_FILE: the
 * moments its first and last read returned, on CLOCK_MONOTONIC (the flood's clock), so that the
 * anchor is timed as the launcher is, from the first byte written to the last byte taken.
 * Usage: pipe_reader TIMES_FILE [READ_BYTES [PIPE_BYTES]]
 * PIPE_BYTES: the pipe's size asked for first (F_SETPIPE_SZ; the launcher asks 1 MiB for its
 * server's pipes), to see whether a larger pipe changes the pace.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static uint64_t nowNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: pipe_reader TIMES_FILE [READ_BYTES [PIPE_BYTES]]\n");
        return 2;
    }
    const size_t size = argc > 2 ? strtoul(argv[2], NULL, 0) : 128 * 1024;
    if (argc > 3 && fcntl(0, F_SETPIPE_SZ, (int)strtoul(argv[3], NULL, 0)) < 0)
        perror("pipe_reader: F_SETPIPE_SZ");
    char* buffer = malloc(size ? size : 1);
    if (!buffer)
        return 1;
    uint64_t first = 0, last = 0, bytes = 0, reads = 0;
    for (;;) {
        const ssize_t n = read(0, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        last = nowNs();
        if (!first)
            first = last;
        bytes += (uint64_t)n;
        ++reads;
    }
    FILE* out = fopen(argv[1], "w");
    if (!out)
        return 1;
    fprintf(out, "%llu %llu %llu %llu\n", (unsigned long long)first, (unsigned long long)last,
        (unsigned long long)bytes, (unsigned long long)reads);
    return fclose(out) == 0 ? 0 : 1;
}
