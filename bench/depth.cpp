// Depth figures: whole processes putting and getting one tiny message on a
// queue that holds many, against the same on a shallow queue in the same
// run, and 8 putters at once on a shallow and on a deep queue.
//
//   depth BRENQUIL BRENQUIL_QM WORK_FOLDER RUNS CSV_FILE
//
// Each put and get figure is the median of 3 x RUNS runs.  The deep queue
// is filled in this process through the MQI (MQCONN, MQOPEN, MQPUT), and
// each depth is held exact while it is measured: a timed put is followed
// by a timed get of one message, so a put meets the queue at DEPTH and a
// get at DEPTH + 1.  The two queues take turns, and swap places every run,
// so that a drift of the machine's speed hits both alike.
// BENCH_FILL_SECONDS (default 300) bounds the time spent filling: a depth
// not reached by then is measured where the fill stopped, and said so.
// BENCH_FILL=copies: see Filler.
#include "mqi/mqi.h"
#include "timing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Names that the store keeps as they are (see names.h).
const char MANAGER[] = "DEPTH_QM";
const char SHALLOW[] = "SHALLOW_Q";
const char DEEP[] = "DEEP_Q";
const char PUTTERS_SHALLOW[] = "PUTTERS_Q";
const long long DEPTHS[] = {0, 1000, 10000, 100000};
const long long PUTTERS_DEPTH = 20000;
const int PUTTERS = 8;
const int PUTS_EACH = 25;
const int PUTTER_ROUNDS = 5;

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Bench {
    std::string brenquil;
    std::string qm;
    std::string work;
    std::string tiny; // the message the timed puts send
    int runs = 7;

    std::vector<std::string> put(const char *queue) const
    {
        return {brenquil, "-f", tiny, "-m", MANAGER, "-q", queue};
    }
    std::vector<std::string> get(const char *queue, const std::string &output) const
    {
        return {qm, "get", MANAGER, queue, "--output", output};
    }
    // A timed put whose MQPUT really succeeded.
    Sample timedPut(const char *queue, const std::string &outputPath) const
    {
        Sample sample = runChecked(put(queue), outputPath);
        if (readWhole(outputPath).find("MQPUT ended with reason code 0\n") == std::string::npos) {
            fprintf(stderr, "a put to %s failed:\n%s", queue, readWhole(outputPath).c_str());
            exit(1);
        }
        return sample;
    }
    Sample timedGet(const char *queue, const std::string &outputPath) const
    {
        return runChecked(get(queue, outputPath), work + "/get.out");
    }
    long long depthOf(const char *queue) const
    {
        std::string out = work + "/depth.out";
        runChecked({qm, "depth", MANAGER, queue}, out);
        return strtoll(readWhole(out).c_str(), nullptr, 10);
    }
};

// Fills the deep queue through the MQI until it holds target or the fill's
// time is up.  With copies, only the last message of each stage is put
// through the MQI: the rest are copies of the first message's file under
// the next arrival numbers, as such a put would name them.  That is for a
// store whose put slows with the depth (the figures before the index):
// a store with an index would not know of the copies.
struct Filler {
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    long long depth = 0;
    double lastPutSeconds = 0; // the last MQPUT, or the mean of the last batch
    double budget = 0;         // seconds the fill may take in all
    double spent = 0;
    bool copies = false;
    std::string messages;   // the queue's msg/ folder
    std::string image;      // the first message's file
    std::string namePrefix; // "<9 - priority>-"
    unsigned long long lastArrival = 0;

    void open(const char *queue)
    {
        MQLONG cc = 0;
        MQLONG rc = 0;
        char name[MQ_Q_MGR_NAME_LENGTH] = {};
        strncpy(name, MANAGER, sizeof name);
        MQCONN(name, &hconn, &cc, &rc);
        check("MQCONN", cc, rc);
        MQOD od = MQOD_DEFAULT;
        strncpy(od.ObjectName, queue, sizeof od.ObjectName);
        MQOPEN(hconn, &od, MQOO_OUTPUT, &hobj, &cc, &rc);
        check("MQOPEN", cc, rc);
    }
    static void check(const char *call, MQLONG cc, MQLONG rc)
    {
        if (cc != MQCC_OK) {
            fprintf(stderr, "%s for the fill ended with cc %d rc %d\n", call, cc, rc);
            exit(1);
        }
    }
    void putOne()
    {
        static char data[] = "depth filler";
        MQMD md = MQMD_DEFAULT;
        MQPMO pmo = MQPMO_DEFAULT;
        MQLONG cc = 0;
        MQLONG rc = 0;
        MQPUT(hconn, hobj, &md, &pmo, sizeof data - 1, data, &cc, &rc);
        check("MQPUT", cc, rc);
        depth++;
    }
    void fillTo(long long target)
    {
        double start = now();
        double deadline = start + budget - spent;
        if (copies)
            fillByCopies(target, deadline);
        else
            fillByPuts(target, deadline);
        spent += now() - start;
    }
    void fillByPuts(long long target, double deadline)
    {
        const long long batch = 500;
        while (depth < target && now() < deadline) {
            long long n = std::min(batch, target - depth);
            double start = now();
            for (long long i = 0; i < n; i++)
                putOne();
            lastPutSeconds = (now() - start) / static_cast<double>(n);
        }
    }
    void fillByCopies(long long target, double deadline)
    {
        if (target == 0)
            return;
        if (depth == 0) {
            putOne();
            readTemplate();
        }
        // The puts and gets measured since have moved the arrival numbers.
        lastArrival = highestArrival();
        while (depth < target - 1 && now() < deadline) {
            char name[64];
            snprintf(name, sizeof name, "%s%020llu.msg", namePrefix.c_str(), ++lastArrival);
            std::string path = messages + "/" + name;
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 ||
                write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size()) ||
                close(fd) != 0) {
                fprintf(stderr, "cannot write %s: %s\n", path.c_str(), strerror(errno));
                exit(1);
            }
            depth++;
        }
        double start = now();
        putOne();
        lastPutSeconds = now() - start;
    }
    std::vector<std::string> messageNames() const
    {
        std::vector<std::string> names;
        if (DIR *dir = opendir(messages.c_str())) {
            while (struct dirent *entry = readdir(dir)) {
                if (entry->d_name[0] != '.')
                    names.push_back(entry->d_name);
            }
            closedir(dir);
        }
        return names;
    }
    unsigned long long highestArrival() const
    {
        unsigned long long highest = 0;
        for (const std::string &name : messageNames())
            highest = std::max(highest, strtoull(name.c_str() + namePrefix.size(), nullptr, 10));
        return highest;
    }
    void readTemplate()
    {
        std::vector<std::string> names = messageNames();
        size_t dash = names.size() == 1 ? names[0].find('-') : std::string::npos;
        if (dash == std::string::npos || access((messages + "/../index").c_str(), F_OK) == 0) {
            fprintf(stderr, "BENCH_FILL=copies needs a store of one file per message in msg/ "
                            "and no index\n");
            exit(1);
        }
        namePrefix = names[0].substr(0, dash + 1);
        lastArrival = strtoull(names[0].c_str() + dash + 1, nullptr, 10);
        image = readWhole(messages + "/" + names[0]);
    }
};

struct DepthRow {
    long long wanted = 0;
    long long depth = 0;
    double fillPutUs = 0;
    double putShallow = 0, putDeep = 0, getShallow = 0, getDeep = 0;
};

DepthRow measureDepth(const Bench &bench, long long wanted, const Filler &filler)
{
    DepthRow row;
    row.wanted = wanted;
    row.depth = filler.depth;
    row.fillPutUs = filler.lastPutSeconds * 1e6;
    if (bench.depthOf(DEEP) != row.depth || bench.depthOf(SHALLOW) != 0) {
        fprintf(stderr, "%s does not hold %lld messages, or %s is not empty\n", DEEP, row.depth,
                SHALLOW);
        exit(1);
    }
    std::vector<double> putA, putB, getA, getB;
    std::string out = bench.work + "/put.out";
    std::string got = bench.work + "/got.bin";
    for (int run = -1; run < bench.runs; run++) { // run -1 warms the caches
        bool deepFirst = run % 2 != 0;
        double a = 0, b = 0;
        if (deepFirst) {
            b = bench.timedPut(DEEP, out).wall;
            a = bench.timedPut(SHALLOW, out).wall;
        } else {
            a = bench.timedPut(SHALLOW, out).wall;
            b = bench.timedPut(DEEP, out).wall;
        }
        double ga = 0, gb = 0;
        if (deepFirst) {
            gb = bench.timedGet(DEEP, got).wall;
            ga = bench.timedGet(SHALLOW, got).wall;
        } else {
            ga = bench.timedGet(SHALLOW, got).wall;
            gb = bench.timedGet(DEEP, got).wall;
        }
        if (run < 0)
            continue;
        putA.push_back(a);
        putB.push_back(b);
        getA.push_back(ga);
        getB.push_back(gb);
    }
    row.putShallow = median(putA);
    row.putDeep = median(putB);
    row.getShallow = median(getA);
    row.getDeep = median(getB);
    return row;
}

// PUTTERS processes, each putting PUTS_EACH messages one after another;
// returns puts per second over the whole burst.
double putterBurst(const Bench &bench, const char *queue)
{
    std::atomic<bool> go{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    threads.reserve(PUTTERS);
    for (int p = 0; p < PUTTERS; p++) {
        threads.emplace_back([&, p] {
            std::string out = bench.work + "/putter-" + std::to_string(p) + ".out";
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < PUTS_EACH; i++) {
                Sample s = runTimed(bench.put(queue), out);
                if (s.status != 0 ||
                    readWhole(out).find("MQPUT ended with reason code 0\n") == std::string::npos)
                    failed++;
            }
        });
    }
    double start = now();
    go = true;
    for (std::thread &thread : threads)
        thread.join();
    double elapsed = now() - start;
    if (failed > 0) {
        fprintf(stderr, "%d of the putters' puts to %s failed\n", failed.load(), queue);
        exit(1);
    }
    return PUTTERS * PUTS_EACH / elapsed;
}

// Takes n messages off the queue, PUTTERS gets at a time.
void removeMessages(const Bench &bench, const char *queue, int n)
{
    std::vector<std::thread> threads;
    threads.reserve(PUTTERS);
    std::atomic<int> left{n};
    std::atomic<int> failed{0};
    for (int p = 0; p < PUTTERS; p++) {
        threads.emplace_back([&, p] {
            std::string got = bench.work + "/removed-" + std::to_string(p) + ".bin";
            std::string out = bench.work + "/removed-" + std::to_string(p) + ".out";
            while (left.fetch_sub(1) > 0) {
                if (runTimed(bench.get(queue, got), out).status != 0)
                    failed++;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    if (failed > 0) {
        fprintf(stderr, "%d gets from %s failed\n", failed.load(), queue);
        exit(1);
    }
}

struct PuttersRow {
    long long depth = 0;
    double rateShallow = 0, rateDeep = 0;
};

PuttersRow measurePutters(const Bench &bench, long long depth)
{
    PuttersRow row;
    row.depth = depth;
    std::vector<double> shallow, deep;
    for (int round = -1; round < PUTTER_ROUNDS; round++) {
        for (int turn = 0; turn < 2; turn++) {
            bool deepTurn = (turn == 0) == (round % 2 != 0);
            if (deepTurn) {
                double rate = putterBurst(bench, DEEP);
                removeMessages(bench, DEEP, PUTTERS * PUTS_EACH);
                if (round >= 0)
                    deep.push_back(rate);
            } else {
                double rate = putterBurst(bench, PUTTERS_SHALLOW);
                runQuietly(quoted(bench.qm) + " clear " + MANAGER + " " + PUTTERS_SHALLOW +
                           " >/dev/null");
                if (round >= 0)
                    shallow.push_back(rate);
            }
        }
    }
    if (bench.depthOf(DEEP) != depth) {
        fprintf(stderr, "%s does not hold %lld messages after the putters\n", DEEP, depth);
        exit(1);
    }
    row.rateShallow = median(shallow);
    row.rateDeep = median(deep);
    return row;
}

std::string depthName(const DepthRow &row)
{
    std::string name = std::to_string(row.depth);
    if (row.depth != row.wanted)
        name += " of " + std::to_string(row.wanted) + "*";
    return name;
}

const char *verdict(double ratio, double target, bool higherIsBetter = false)
{
    return (higherIsBetter ? ratio >= target : ratio <= target) ? "met" : "MISSED";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s BRENQUIL BRENQUIL_QM WORK_FOLDER RUNS CSV_FILE\n", argv[0]);
        return 2;
    }
    Bench bench;
    bench.brenquil = argv[1];
    bench.qm = argv[2];
    bench.work = argv[3];
    // A tiny put or get is short and noisy beside a flush of the disk: three
    // times the runs of the big files, which cost little here.
    bench.runs = 3 * std::max(1, static_cast<int>(strtol(argv[4], nullptr, 10)));
    std::string csvPath = argv[5];
    const char *budget = getenv("BENCH_FILL_SECONDS");
    double fillSeconds = budget != nullptr ? strtod(budget, nullptr) : 300;

    std::string root = bench.work + "/depth-qmgrs";
    setenv("BRENQUIL_QM_ROOT", root.c_str(), 1);
    runQuietly("rm -rf " + quoted(root) + " && mkdir -p " + quoted(bench.work));
    std::string qm = quoted(bench.qm);
    runQuietly(qm + " create " + MANAGER + " >/dev/null");
    for (const char *queue : {SHALLOW, DEEP, PUTTERS_SHALLOW})
        runQuietly(qm + " define " + MANAGER + " " + queue + " --max-depth 999999999 >/dev/null");
    bench.tiny = bench.work + "/tiny.bin";
    runQuietly("printf 'a tiny message' > " + quoted(bench.tiny));

    Filler filler;
    const char *fill = getenv("BENCH_FILL");
    filler.copies = fill != nullptr && strcmp(fill, "copies") == 0;
    filler.messages = root + "/" + MANAGER + "/queues/" + DEEP + "/msg";
    filler.open(DEEP);
    filler.budget = fillSeconds;
    std::vector<DepthRow> rows;
    PuttersRow putters;
    for (long long wanted : DEPTHS) {
        if (wanted > PUTTERS_DEPTH && putters.depth == 0) {
            filler.fillTo(PUTTERS_DEPTH);
            putters = measurePutters(bench, filler.depth);
        }
        filler.fillTo(wanted);
        rows.push_back(measureDepth(bench, wanted, filler));
    }

    FILE *csv = fopen(csvPath.c_str(), "w");
    fprintf(csv, "depth_wanted,depth,fill_put_us,put_shallow_s,put_deep_s,put_ratio,"
                 "get_shallow_s,get_deep_s,get_ratio\n");
    printf("Tiny messages, medians of %d runs; a put meets DEPTH messages, a get DEPTH + 1.\n",
           bench.runs);
    printf("%-16s %9s | %9s %9s %6s | %9s %9s %6s\n", "", "", "put ms", "", "", "get ms", "", "");
    printf("%-16s %9s | %9s %9s %6s | %9s %9s %6s\n", "depth", "fill us", "deep", "shallow",
           "ratio", "deep", "shallow", "ratio");
    bool shortFill = false;
    for (const DepthRow &row : rows) {
        double putRatio = row.putDeep / row.putShallow;
        double getRatio = row.getDeep / row.getShallow;
        shortFill = shortFill || row.depth != row.wanted;
        printf("%-16s %9.1f | %9.2f %9.2f %5.2fx | %9.2f %9.2f %5.2fx\n", depthName(row).c_str(),
               row.fillPutUs, row.putDeep * 1e3, row.putShallow * 1e3, putRatio, row.getDeep * 1e3,
               row.getShallow * 1e3, getRatio);
        fprintf(csv, "%lld,%lld,%.3f,%.6f,%.6f,%.3f,%.6f,%.6f,%.3f\n", row.wanted, row.depth,
                row.fillPutUs, row.putShallow, row.putDeep, putRatio, row.getShallow, row.getDeep,
                getRatio);
    }
    const DepthRow &last = rows.back();
    double putRatio = last.putDeep / last.putShallow;
    double getRatio = last.getDeep / last.getShallow;
    printf("target at %lld: put within 1.30x of shallow: %.2fx, %s; get within 1.50x: %.2fx, %s\n",
           last.wanted, putRatio, verdict(putRatio, 1.3), getRatio, verdict(getRatio, 1.5));
    printf("(fill us: %s; the fill took %.1f s)\n",
           filler.copies ? "the one in-process MQPUT at that depth (BENCH_FILL=copies)"
                         : "an in-process MQPUT, mean of the last 500 up to that depth",
           filler.spent);

    double rateRatio = putters.rateDeep / putters.rateShallow;
    printf("\n%d putters at once, %d puts each, medians of %d rounds:\n", PUTTERS, PUTS_EACH,
           PUTTER_ROUNDS);
    std::string puttersDepth = std::to_string(putters.depth);
    if (putters.depth != PUTTERS_DEPTH)
        puttersDepth += " of " + std::to_string(PUTTERS_DEPTH) + "*";
    printf("  at depth 0: %.1f puts/s; at depth %s: %.1f puts/s; %.2fx "
           "(target at least 0.80x: %s)\n",
           putters.rateShallow, puttersDepth.c_str(), putters.rateDeep, rateRatio,
           verdict(rateRatio, 0.8, true));
    fprintf(csv, "\nputters,puts_each,depth,rate_shallow_per_s,rate_deep_per_s,ratio\n");
    fprintf(csv, "%d,%d,%lld,%.3f,%.3f,%.3f\n", PUTTERS, PUTS_EACH, putters.depth,
            putters.rateShallow, putters.rateDeep, rateRatio);
    if (shortFill || putters.depth != PUTTERS_DEPTH) {
        printf("* the fill stopped at its time limit (BENCH_FILL_SECONDS=%.0f) before this depth\n",
               fillSeconds);
    }
    fclose(csv);
    printf("\nCSV written to %s\n", csvPath.c_str());
    return 0;
}
