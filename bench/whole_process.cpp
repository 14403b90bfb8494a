// Whole-process figures: brenquil putting a file on a local queue against
// the cost of copying the same bytes with cat (non-persistent) and with
// dd conv=fsync (persistent), and brenquil's peak resident memory.
//
//   whole_process BRENQUIL BRENQUIL_QM WORK_FOLDER RUNS CSV_FILE
//
// Each figure is the median of RUNS runs; the commands take turns so that a
// drift of the machine's speed hits both sides alike.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Sample {
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds
    long peakKiB = 0; // largest resident set
};

double seconds(const struct timeval &tv)
{
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// Runs argv with standard output sent to outputPath (created afresh).
Sample runOnce(const std::vector<std::string> &argv, const std::string &outputPath)
{
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    struct timespec start;
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child == 0) {
        int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, 1) < 0)
            _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
        exit(1);
    }
    Sample sample;
    sample.wall = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    sample.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    sample.peakKiB = usage.ru_maxrss;
    return sample;
}

void runQuietly(const std::string &command)
{
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", command.c_str());
        exit(1);
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void makeInput(const std::string &path, long long size)
{
    FILE *file = fopen(path.c_str(), "wb");
    unsigned long long state = 0x9E3779B97F4A7C15ull ^ static_cast<unsigned long long>(size);
    std::vector<unsigned char> chunk(1 << 20);
    for (long long written = 0; written < size;) {
        for (unsigned char &b : chunk) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            b = static_cast<unsigned char>(state);
        }
        size_t n = static_cast<size_t>(std::min<long long>(size - written, chunk.size()));
        fwrite(chunk.data(), 1, n, file);
        written += static_cast<long long>(n);
    }
    fclose(file);
}

std::string sizeName(long long size)
{
    if (size >= (1 << 20))
        return std::to_string(size >> 20) + " MiB";
    if (size >= 1024)
        return std::to_string(size >> 10) + " KiB";
    return std::to_string(size) + " B";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s BRENQUIL BRENQUIL_QM WORK_FOLDER RUNS CSV_FILE\n", argv[0]);
        return 2;
    }
    std::string brenquil = argv[1];
    std::string qm = argv[2];
    std::string work = argv[3];
    int runs = atoi(argv[4]);
    std::string csvPath = argv[5];

    std::string root = work + "/qmgrs";
    setenv("BRENQUIL_QM_ROOT", root.c_str(), 1);
    runQuietly("rm -rf '" + root + "' && mkdir -p '" + work + "'");
    runQuietly("'" + qm + "' create BENCH.QM >/dev/null");
    runQuietly("'" + qm + "' define BENCH.QM NP.Q --max-msg-length 104857600 >/dev/null");
    runQuietly("'" + qm +
               "' define BENCH.QM P.Q --max-msg-length 104857600 "
               "--default-persistence yes >/dev/null");
    std::string dest = work + "/dest";

    const long long sizes[] = {1, 64 << 10, 4 << 20, 100 << 20};
    FILE *csv = fopen(csvPath.c_str(), "w");
    fprintf(csv, "size_bytes,command,median_wall_s,median_cpu_s,peak_rss_kib,"
                 "baseline,baseline_median_wall_s,ratio\n");
    printf("%-8s %-26s %10s %10s %10s %8s\n", "size", "command", "wall ms", "cpu ms", "peak MiB",
           "ratio");

    for (long long size : sizes) {
        std::string input = work + "/input-" + std::to_string(size);
        makeInput(input, size);
        struct Pair {
            const char *name;
            std::string queue;
            const char *baselineName;
            std::vector<std::string> baseline;
        } pairs[] = {
            {"brenquil non-persistent", "NP.Q", "cat FILE > DEST", {"/bin/cat", input}},
            {"brenquil persistent",
             "P.Q",
             "dd conv=fsync",
             {"/bin/dd", "if=" + input, "of=" + dest, "bs=1M", "conv=fsync", "status=none"}},
        };
        long sizePeak = 0;
        for (const Pair &pair : pairs) {
            std::string clear = "'" + qm + "' clear BENCH.QM " + pair.queue + " >/dev/null";
            std::vector<double> wall, cpu, baseWall, baseCpu;
            long peak = 0;
            std::vector<std::string> put = {brenquil,   "-f", input,     "-m",
                                            "BENCH.QM", "-q", pair.queue};
            for (int run = -1; run < runs; run++) { // run -1 warms the caches
                // Writeback of earlier runs' files would land on whichever
                // command runs next: flush it before each timed run.
                runQuietly(clear);
                sync();
                Sample a = runOnce(put, "/dev/null");
                unlink(dest.c_str());
                sync();
                Sample b =
                    runOnce(pair.baseline, pair.baseline[0] == "/bin/cat" ? dest : "/dev/null");
                if (run < 0)
                    continue;
                wall.push_back(a.wall);
                cpu.push_back(a.cpu);
                baseWall.push_back(b.wall);
                baseCpu.push_back(b.cpu);
                peak = std::max(peak, a.peakKiB);
                sizePeak = std::max(sizePeak, a.peakKiB);
            }
            double ratio = median(wall) / median(baseWall);
            printf("%-8s %-26s %10.2f %10.2f %10.1f %8s\n", sizeName(size).c_str(), pair.name,
                   median(wall) * 1e3, median(cpu) * 1e3, peak / 1024.0, "");
            printf("%-8s %-26s %10.2f %10.2f %10s %7.2fx\n", "", pair.baselineName,
                   median(baseWall) * 1e3, median(baseCpu) * 1e3, "", ratio);
            fprintf(csv, "%lld,%s,%.6f,%.6f,%ld,%s,%.6f,%.3f\n", size, pair.name, median(wall),
                    median(cpu), peak, pair.baselineName, median(baseWall), ratio);
        }
        printf("%-8s peak memory of brenquil: %.1f MiB above the file size (target: at most 8)\n\n",
               "", sizePeak / 1024.0 - size / 1048576.0);
        unlink(input.c_str());
    }
    fclose(csv);
    printf("\nCSV written to %s\n", csvPath.c_str());
    return 0;
}
