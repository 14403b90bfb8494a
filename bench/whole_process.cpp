// Whole-process figures: brenquil putting a file on a local queue against
// the cost of copying the same bytes with cat (non-persistent) and with
// dd conv=fsync (persistent), brenquil's peak resident memory, and the
// 100 MiB non-persistent put of another build of brenquil (a baseline).
//
//   whole_process BRENQUIL BRENQUIL_QM WORK_FOLDER RUNS CSV_FILE
//                 [BASELINE_BRENQUIL BASELINE_BRENQUIL_QM BASELINE_NAME]
//
// Each figure is the median of RUNS runs (about 3 x RUNS for the put timed
// with the baseline too); the commands take turns in every order, so that a
// drift of the machine's speed hits all alike and each follows each other
// as often.  The baseline keeps its queues under a root of its own, in the
// format it knows.
#include "timing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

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

struct Queues {
    std::string qm;
    std::string root;
};

void createQueues(const Queues &queues)
{
    std::string env = "BRENQUIL_QM_ROOT=" + quoted(queues.root) + " ";
    std::string qm = env + quoted(queues.qm);
    runQuietly("rm -rf " + quoted(queues.root));
    runQuietly(qm + " create BENCH.QM >/dev/null");
    runQuietly(qm + " define BENCH.QM NP.Q --max-msg-length 104857600 >/dev/null");
    runQuietly(qm + " define BENCH.QM P.Q --max-msg-length 104857600 "
                    "--default-persistence yes >/dev/null");
}

void clearQueue(const Queues &queues, const std::string &queue)
{
    runQuietly("BRENQUIL_QM_ROOT=" + quoted(queues.root) + " " + quoted(queues.qm) +
               " clear BENCH.QM " + queue + " >/dev/null");
}

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6 && argc != 9) {
        fprintf(stderr,
                "usage: %s BRENQUIL BRENQUIL_QM WORK_FOLDER RUNS CSV_FILE "
                "[BASELINE_BRENQUIL BASELINE_BRENQUIL_QM BASELINE_NAME]\n",
                argv[0]);
        return 2;
    }
    std::string brenquil = argv[1];
    std::string work = argv[3];
    int runs = std::max(1, static_cast<int>(strtol(argv[4], nullptr, 10)));
    std::string csvPath = argv[5];
    bool withBaseline = argc == 9;
    std::string baseline = withBaseline ? argv[6] : "";
    std::string baselineName = withBaseline ? argv[8] : "";

    runQuietly("mkdir -p " + quoted(work));
    Queues ours{argv[2], work + "/qmgrs"};
    Queues theirs{withBaseline ? argv[7] : "", work + "/baseline-qmgrs"};
    createQueues(ours);
    if (withBaseline)
        createQueues(theirs);
    std::vector<std::string> ourEnv = {"BRENQUIL_QM_ROOT=" + ours.root};
    std::vector<std::string> theirEnv = {"BRENQUIL_QM_ROOT=" + theirs.root};
    std::string dest = work + "/dest";

    const long long sizes[] = {1, 64 << 10, 4 << 20, 100 << 20};
    const long long bigSize = 100 << 20;
    FILE *csv = fopen(csvPath.c_str(), "w");
    fprintf(csv, "size_bytes,command,median_wall_s,median_cpu_s,peak_rss_kib,"
                 "baseline,baseline_median_wall_s,ratio\n");
    printf("%-8s %-34s %10s %10s %10s %8s\n", "size", "command", "wall ms", "cpu ms", "peak MiB",
           "ratio");

    double bigCatRatio = 0, bigDdRatio = 0, bigBaselineRatio = 0, bigPeakAbove = 0;
    for (long long size : sizes) {
        std::string input = work + "/input-" + std::to_string(size);
        makeInput(input, size);
        struct Pair {
            const char *name;
            std::string queue;
            const char *yardstickName;
            std::vector<std::string> yardstick;
            bool withBaseline;
        } pairs[] = {
            {"brenquil non-persistent",
             "NP.Q",
             "cat FILE > DEST",
             {"/bin/cat", input},
             withBaseline && size == bigSize},
            {"brenquil persistent",
             "P.Q",
             "dd conv=fsync",
             {"/bin/dd", "if=" + input, "of=" + dest, "bs=1M", "conv=fsync", "status=none"},
             false},
        };
        long sizePeak = 0;
        for (const Pair &pair : pairs) {
            std::vector<double> wall, cpu, yardWall, yardCpu, baseWall, baseCpu;
            long peak = 0;
            std::vector<std::string> put = {brenquil,   "-f", input,     "-m",
                                            "BENCH.QM", "-q", pair.queue};
            std::vector<std::string> basePut = put;
            basePut[0] = baseline;
            // A ratio of two builds near 1 is easily lost in a busy
            // machine's noise: three times the runs for it, a whole number
            // of rounds through the orders below.
            int pairRuns = pair.withBaseline ? (3 * runs + 5) / 6 * 6 : runs;
            for (int run = -1; run < pairRuns; run++) { // run -1 warms the caches
                // Writeback of earlier runs' files would land on whichever
                // command runs next: flush it before each timed run.  The
                // commands go through every order in turn, so that each
                // follows each other as often.
                static const char orders[2][6][4] = {{"01", "10", "01", "10", "01", "10"},
                                                     {"012", "021", "102", "120", "201", "210"}};
                const char *order = orders[pair.withBaseline ? 1 : 0][(run + 1) % 6];
                Sample a, b, c;
                for (const char *turn = order; *turn != '\0'; turn++) {
                    switch (*turn) {
                    case '0':
                        clearQueue(ours, pair.queue);
                        sync();
                        a = runChecked(put, "/dev/null", ourEnv);
                        break;
                    case '1':
                        unlink(dest.c_str());
                        sync();
                        b = runChecked(pair.yardstick,
                                       pair.yardstick[0] == "/bin/cat" ? dest : "/dev/null");
                        break;
                    default:
                        clearQueue(theirs, pair.queue);
                        sync();
                        c = runChecked(basePut, "/dev/null", theirEnv);
                    }
                }
                if (run < 0)
                    continue;
                wall.push_back(a.wall);
                cpu.push_back(a.cpu);
                yardWall.push_back(b.wall);
                yardCpu.push_back(b.cpu);
                baseWall.push_back(c.wall);
                baseCpu.push_back(c.cpu);
                peak = std::max(peak, a.peakKiB);
                sizePeak = std::max(sizePeak, a.peakKiB);
            }
            double ratio = median(wall) / median(yardWall);
            std::string putName = pair.name;
            if (pairRuns != runs)
                putName += " (" + std::to_string(pairRuns) + " runs)";
            printf("%-8s %-34s %10.2f %10.2f %10.1f %8s\n", sizeName(size).c_str(), putName.c_str(),
                   median(wall) * 1e3, median(cpu) * 1e3, peak / 1024.0, "");
            printf("%-8s %-34s %10.2f %10.2f %10s %7.2fx\n", "", pair.yardstickName,
                   median(yardWall) * 1e3, median(yardCpu) * 1e3, "", ratio);
            fprintf(csv, "%lld,%s,%.6f,%.6f,%ld,%s,%.6f,%.3f\n", size, pair.name, median(wall),
                    median(cpu), peak, pair.yardstickName, median(yardWall), ratio);
            if (pair.withBaseline) {
                double baseRatio = median(wall) / median(baseWall);
                std::string name = "baseline " + baselineName;
                printf("%-8s %-34s %10.2f %10.2f %10s %7.2fx\n", "", name.c_str(),
                       median(baseWall) * 1e3, median(baseCpu) * 1e3, "", baseRatio);
                fprintf(csv, "%lld,%s,%.6f,%.6f,%ld,%s,%.6f,%.3f\n", size, pair.name, median(wall),
                        median(cpu), peak, name.c_str(), median(baseWall), baseRatio);
                bigBaselineRatio = baseRatio;
            }
            if (size == bigSize)
                (pair.queue == "NP.Q" ? bigCatRatio : bigDdRatio) = ratio;
        }
        double above = sizePeak / 1024.0 - static_cast<double>(size) / 1048576.0;
        printf("%-8s peak memory of brenquil: %.1f MiB above the file size\n\n", "", above);
        if (size == bigSize)
            bigPeakAbove = above;
        unlink(input.c_str());
    }
    fclose(csv);

    printf("100 MiB against its yardsticks:\n");
    printf("  non-persistent vs cat:             %5.2fx (goal at most 1.30x: %s)\n", bigCatRatio,
           verdict(bigCatRatio <= 1.3));
    printf("  persistent vs dd conv=fsync:       %5.2fx (target at most 1.20x: %s)\n", bigDdRatio,
           verdict(bigDdRatio <= 1.2));
    if (withBaseline) {
        printf("  non-persistent vs the baseline:    %5.2fx (target at most 1.15x: %s)\n",
               bigBaselineRatio, verdict(bigBaselineRatio <= 1.15));
    }
    printf("  peak memory above the file size: %5.1f MiB (target at most 8 MiB: %s)\n",
           bigPeakAbove, verdict(bigPeakAbove <= 8));
    printf("\nCSV written to %s\n", csvPath.c_str());
    return 0;
}
