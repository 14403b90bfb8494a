// The local store beside its floor: each figure of brenquil-qm's puts and
// gets next to a small C program that does the same durable work and
// nothing else (floor_put.c, floor_get.c, floor_drain.c, floor_hello.cpp),
// measured in the same run, the two taking turns in both orders.
//
//   floor_bench BRENQUIL_QM FLOORS_FOLDER WORK_FOLDER RUNS CSV_FILE [FIGURE...]
//
// With FIGUREs named (as below), only those are measured: the streams
// figure, the noisiest, wants many runs of its own.
//
// Each ratio is the median of the ratios of the pairs, so that a drift of
// the machine's speed hits both sides alike.  bench/run pins it to four
// processors where there are as many.  Figures:
//
//   streams      8 puts of 1,000 x 1 KiB into one queue at once: throughput
//                against 1 put alone; the floor's 8 streams name files in one
//                folder (and, for comparison, in eight)
//   put          1 put of 1,000 x 1 KiB, non-persistent, against the floor
//   calls        system calls per put in that put, start-up included
//                (strace -f -c, where strace is installed)
//   depth        the same put into a queue of 110,000 against an emptied
//                one; the floor into a folder of 110,000 files against an
//                emptied one (both deep ones grow by 1,000 each run)
//   get          a get of 100 MiB to a file, time and peak memory, against
//                read, write, fdatasync, rename and the folder's fsync
//   drain        get --all --output-dir of 1,000 x 1 KiB against the same
//                two files per message written durably
//   start-up     brenquil-qm --version, and a get of 1 KiB to standard
//                output, against a C++ program that prints one line
#include "timing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int STREAMS = 8;
const int FILES = 1000;
const long long SMALL = 1024;
const long long LARGE = 100LL << 20;
const long long DEEP_DEPTH = 110000;
const char MANAGER[] = "FLOOR.QM";

using Argv = std::vector<std::string>;

struct Row {
    std::string figure;
    std::string ours;
    std::string floor;
    double ratio = 0;
    std::string goal;
    bool met = false;
};

// In pieces: a block as large as the file would stay in this process's
// peak memory, which every program it starts inherits until its exec.
void writeFile(const std::string &path, long long size, unsigned seed)
{
    std::ofstream file(path, std::ios::binary);
    std::string piece(static_cast<size_t>(std::min(size, 1LL << 20)), '\0');
    unsigned state = seed * 2654435761u + 1;
    for (long long written = 0; written < size;) {
        for (char &c : piece) {
            state = state * 1103515245u + 12345u;
            c = static_cast<char>(state >> 16);
        }
        long long n = std::min(size - written, static_cast<long long>(piece.size()));
        file.write(piece.data(), n);
        written += n;
    }
}

double medianOf(std::vector<double> values)
{
    return median(std::move(values));
}

std::string ms(double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
    return text;
}

std::string fixed(double value, const char *unit)
{
    char text[48];
    snprintf(text, sizeof text, "%.2f%s", value, unit);
    return text;
}

class Bench {
  public:
    Bench(std::string qm, std::string floors, std::string work, int runs)
        : qm_(std::move(qm)), floors_(std::move(floors)), work_(std::move(work)), runs_(runs),
          root_(work_ + "/floor-qmgrs"), env_{"BRENQUIL_QM_ROOT=" + root_}
    {
        runQuietly("rm -rf " + quoted(root_) + " && mkdir -p " + quoted(work_));
        qmOk({"create", MANAGER});
        for (const char *queue : {"STREAM.Q", "SHALLOW.Q", "DEEP.Q", "DRAIN.Q", "ONE.Q"})
            qmOk({"define", MANAGER, queue, "--max-depth", "999999999"});
        qmOk({"define", MANAGER, "BIG.Q", "--max-msg-length", std::to_string(LARGE)});
        for (int s = 0; s < STREAMS + 2; s++) {
            std::string folder = work_ + "/in-" + std::to_string(s);
            mkdir(folder.c_str(), 0700);
            std::vector<std::string> files;
            for (int f = 0; f < FILES; f++) {
                files.push_back(folder + "/m" + std::to_string(f));
                writeFile(files.back(), SMALL, static_cast<unsigned>(s * FILES + f));
            }
            inputs_.push_back(files);
        }
        large_ = work_ + "/large.in";
        writeFile(large_, LARGE, 7);
        writeFile(work_ + "/one.in", SMALL, 9);
    }

    void qmOk(const Argv &arguments) const
    {
        Argv argv = {qm_};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        runChecked(argv, "/dev/null", env_);
    }
    Sample qmTimed(const Argv &arguments, const std::string &output = "/dev/null") const
    {
        Argv argv = {qm_};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runChecked(argv, output, env_);
    }
    Argv put(const char *queue, int stream) const
    {
        Argv argv = {qm_, "put", MANAGER, queue, "--quiet"};
        argv.insert(argv.end(), inputs_[stream].begin(), inputs_[stream].end());
        return argv;
    }
    Argv floorPut(const std::string &folder, const std::string &prefix, int stream) const
    {
        Argv argv = {floors_ + "/floor_put", folder, prefix};
        argv.insert(argv.end(), inputs_[stream].begin(), inputs_[stream].end());
        return argv;
    }
    // Runs every command at once; the wall time of the whole.
    double together(const std::vector<Argv> &commands) const
    {
        std::vector<std::thread> threads;
        std::vector<Sample> samples(commands.size());
        double start = secondsNow();
        for (size_t i = 0; i < commands.size(); i++)
            threads.emplace_back([&, i] { samples[i] = runTimed(commands[i], "/dev/null", env_); });
        for (std::thread &thread : threads)
            thread.join();
        double wall = secondsNow() - start;
        for (size_t i = 0; i < samples.size(); i++) {
            if (samples[i].status != 0) {
                fprintf(stderr, "floor_bench: %s failed with %d\n", commands[i][0].c_str(),
                        samples[i].status);
                exit(1);
            }
        }
        return wall;
    }
    // The peak memory of a run of argv, in KiB, measured by a small
    // process of its own (peak_memory.c).
    long peakKiB(const Argv &argv) const
    {
        Argv measured = {floors_ + "/peak_memory", "/dev/null"};
        measured.insert(measured.end(), argv.begin(), argv.end());
        std::string said = work_ + "/peak.out";
        runQuietly(shellLine(measured) + " 2>" + quoted(said));
        return std::stol(readWhole(said));
    }
    std::string shellLine(const Argv &argv) const
    {
        std::string line = "env BRENQUIL_QM_ROOT=" + quoted(root_);
        for (const std::string &word : argv)
            line += " " + quoted(word);
        return line;
    }
    void freshFolder(const std::string &folder) const
    {
        runQuietly("rm -rf " + quoted(folder) + " && mkdir -p " + quoted(folder));
    }

    void streams(std::vector<Row> *rows) const;
    void calls(std::vector<Row> *rows) const;
    void depth(std::vector<Row> *rows) const;
    void largeGet(std::vector<Row> *rows) const;
    void drain(std::vector<Row> *rows) const;
    void startUp(std::vector<Row> *rows) const;

  private:
    static double secondsNow()
    {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }

    std::string qm_;
    std::string floors_;
    std::string work_;
    int runs_;
    std::string root_;
    std::vector<std::string> env_;
    std::vector<std::vector<std::string>> inputs_;
    std::string large_;
};

void Bench::streams(std::vector<Row> *rows) const
{
    std::vector<Argv> ours;
    std::vector<Argv> oneFolder;
    std::vector<Argv> eightFolders;
    std::string floorFolder = work_ + "/floor-put";
    for (int s = 0; s < STREAMS; s++) {
        ours.push_back(put("STREAM.Q", s));
        oneFolder.push_back(floorPut(floorFolder, "s" + std::to_string(s), s));
        eightFolders.push_back(floorPut(floorFolder + "/" + std::to_string(s), "s", s));
    }
    auto fresh = [&] {
        freshFolder(floorFolder);
        for (int s = 0; s < STREAMS; s++)
            mkdir((floorFolder + "/" + std::to_string(s)).c_str(), 0700);
    };
    std::vector<double> ourOne, ourAll, floorOne, floorAll, floorEight;
    std::vector<double> ourScale, floorScale, eightScale, putRatio;
    for (int run = -1; run < runs_; run++) { // run -1 warms the caches
        double t[5] = {};
        for (int step = 0; step < 5; step++) {
            int which = run % 2 == 0 ? step : 4 - step;
            qmOk({"clear", MANAGER, "STREAM.Q"});
            fresh();
            sync();
            switch (which) {
            case 0:
                t[0] = together({ours[0]});
                break;
            case 1:
                t[1] = together(ours);
                break;
            case 2:
                t[2] = together({oneFolder[0]});
                break;
            case 3:
                t[3] = together(oneFolder);
                break;
            default:
                t[4] = together(eightFolders);
            }
        }
        if (run < 0)
            continue;
        ourOne.push_back(t[0]);
        ourAll.push_back(t[1]);
        floorOne.push_back(t[2]);
        floorAll.push_back(t[3]);
        floorEight.push_back(t[4]);
        ourScale.push_back(STREAMS * t[0] / t[1]);
        floorScale.push_back(STREAMS * t[2] / t[3]);
        eightScale.push_back(STREAMS * t[2] / t[4]);
        putRatio.push_back(t[0] / t[2]);
    }
    double ours8 = medianOf(ourScale);
    double floor8 = medianOf(floorScale);
    rows->push_back({"8 put streams of 1,000 x 1 KiB, throughput against 1 stream",
                     fixed(ours8, "x") + " (" + ms(medianOf(ourAll)) + " for 8)",
                     fixed(floor8, "x") + " one folder, " + fixed(medianOf(eightScale), "x") +
                         " eight (" + ms(medianOf(floorAll)) + " for 8)",
                     ours8 / floor8, ">= 0.90 of the floor's one-folder scaling",
                     ours8 / floor8 >= 0.9});
    double ratio = medianOf(putRatio);
    rows->push_back({"1 put of 1,000 x 1 KiB, non-persistent", ms(medianOf(ourOne)),
                     ms(medianOf(floorOne)), ratio, "<= 1.30x", ratio <= 1.3});
}

// The calls of strace -c's total line, divided by the puts.
double callsPerPut(const Argv &argv, const std::string &report, const std::vector<std::string> &env)
{
    Argv traced = {"/usr/bin/strace", "-f", "-c", "-o", report};
    traced.insert(traced.end(), argv.begin(), argv.end());
    runChecked(traced, "/dev/null", env);
    std::istringstream lines(readWhole(report));
    std::string line;
    long long total = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> word{std::istream_iterator<std::string>(words), {}};
        if (!word.empty() && word.back() == "total" && word.size() >= 5)
            total = std::stoll(word[3]);
    }
    return static_cast<double>(total) / FILES;
}

void Bench::calls(std::vector<Row> *rows) const
{
    if (access("/usr/bin/strace", X_OK) != 0) {
        rows->push_back(
            {"system calls per put in a put of 1,000", "(no strace)", "", 0, "<= 15", false});
        return;
    }
    qmOk({"clear", MANAGER, "STREAM.Q"});
    std::string floorFolder = work_ + "/floor-put";
    freshFolder(floorFolder);
    double ours = callsPerPut(put("STREAM.Q", 0), work_ + "/strace-ours", env_);
    double floor = callsPerPut(floorPut(floorFolder, "c", 0), work_ + "/strace-floor", env_);
    qmOk({"clear", MANAGER, "STREAM.Q"});
    rows->push_back({"system calls per non-persistent put in a put of 1,000 (start-up included)",
                     fixed(ours, ""), fixed(floor, ""), ours / floor, "<= 15", ours <= 15});
}

void Bench::depth(std::vector<Row> *rows) const
{
    std::string deepFolder = work_ + "/floor-deep";
    std::string emptyFolder = work_ + "/floor-empty";
    freshFolder(deepFolder);
    freshFolder(emptyFolder);
    qmOk({"clear", MANAGER, "DEEP.Q"});
    for (long long filled = 0; filled < DEEP_DEPTH; filled += FILES) {
        runChecked(put("DEEP.Q", 0), "/dev/null", env_);
        runChecked(floorPut(deepFolder, "fill" + std::to_string(filled), 0), "/dev/null");
    }
    std::vector<double> ourDeep, ourShallow, floorDeep, floorShallow, ourRatio, floorRatio;
    for (int run = -1; run < runs_; run++) {
        double t[4] = {};
        std::string prefix = "run" + std::to_string(run + 1);
        for (int step = 0; step < 4; step++) {
            int which = run % 2 == 0 ? step : 3 - step;
            // Emptied, as a clear empties the queue's folder, not made
            // anew: a new folder grows its blocks as it is filled.
            qmOk({"clear", MANAGER, "SHALLOW.Q"});
            runQuietly("find " + quoted(emptyFolder) + " -mindepth 1 -delete");
            sync();
            switch (which) {
            case 0:
                t[0] = runChecked(put("DEEP.Q", 1), "/dev/null", env_).wall;
                break;
            case 1:
                t[1] = runChecked(put("SHALLOW.Q", 1), "/dev/null", env_).wall;
                break;
            case 2:
                t[2] = runChecked(floorPut(deepFolder, prefix, 1), "/dev/null").wall;
                break;
            default:
                t[3] = runChecked(floorPut(emptyFolder, prefix, 1), "/dev/null").wall;
            }
        }
        // The floor's folder grows as the queue does: one whose names are
        // removed again takes new ones into the room they left, where a
        // folder that only grows splits its blocks.
        if (run < 0)
            continue;
        ourDeep.push_back(t[0]);
        ourShallow.push_back(t[1]);
        floorDeep.push_back(t[2]);
        floorShallow.push_back(t[3]);
        ourRatio.push_back(t[0] / t[1]);
        floorRatio.push_back(t[2] / t[3]);
    }
    double ours = medianOf(ourRatio);
    double floor = medianOf(floorRatio);
    std::string depths =
        std::to_string(DEEP_DEPTH) + " to " + std::to_string(DEEP_DEPTH + FILES * (runs_ + 1));
    rows->push_back(
        {"1,000 puts in one process at depth " + depths + " against depth 0",
         fixed(ours, "x") + " (" + ms(medianOf(ourDeep)) + " vs " + ms(medianOf(ourShallow)) + ")",
         fixed(floor, "x") + " (" + ms(medianOf(floorDeep)) + " vs " + ms(medianOf(floorShallow)) +
             ")",
         ours, "<= 1.10x", ours <= 1.1});
    qmOk({"clear", MANAGER, "DEEP.Q"});
    runQuietly("rm -rf " + quoted(deepFolder) + " " + quoted(emptyFolder));
}

void Bench::largeGet(std::vector<Row> *rows) const
{
    std::string out = work_ + "/large.out";
    std::vector<double> ours, floor, ratio;
    for (int run = -1; run < runs_; run++) {
        double t[2] = {};
        for (int step = 0; step < 2; step++) {
            bool oursNow = (step == 0) == (run % 2 == 0);
            unlink(out.c_str());
            if (oursNow) {
                qmOk({"put", MANAGER, "BIG.Q", large_, "--quiet"});
                sync();
                t[0] = qmTimed({"get", MANAGER, "BIG.Q", "--output", out}).wall;
            } else {
                sync();
                t[1] = runChecked({floors_ + "/floor_get", large_, work_, "large.out"}, "/dev/null")
                           .wall;
            }
        }
        if (run < 0)
            continue;
        ours.push_back(t[0]);
        floor.push_back(t[1]);
        ratio.push_back(t[0] / t[1]);
    }
    qmOk({"put", MANAGER, "BIG.Q", large_, "--quiet"});
    long peak = peakKiB({qm_, "get", MANAGER, "BIG.Q", "--output", out});
    long floorPeak = peakKiB({floors_ + "/floor_get", large_, work_, "large.out"});
    double r = medianOf(ratio);
    rows->push_back({"local get of 100 MiB to a file, time", ms(medianOf(ours)),
                     ms(medianOf(floor)), r, "<= 1.50x", r <= 1.5});
    double oursMiB = peak / 1024.0;
    double floorMiB = floorPeak / 1024.0;
    rows->push_back({"local get of 100 MiB, peak memory", fixed(oursMiB, " MiB"),
                     fixed(floorMiB, " MiB"), oursMiB / floorMiB, "<= 8 MiB", oursMiB <= 8});
    unlink(out.c_str());
}

void Bench::drain(std::vector<Row> *rows) const
{
    std::string ourFolder = work_ + "/drain-ours";
    std::string floorFolder = work_ + "/drain-floor";
    std::vector<double> ours, floor, ratio;
    long long descriptorBytes = 0;
    for (int run = -1; run < runs_; run++) {
        double t[2] = {};
        for (int step = 0; step < 2; step++) {
            bool oursNow = (step == 0) == (run % 2 == 0);
            if (oursNow) {
                freshFolder(ourFolder);
                runChecked(put("DRAIN.Q", 2), "/dev/null", env_);
                sync();
                t[0] =
                    qmTimed({"get", MANAGER, "DRAIN.Q", "--all", "--output-dir", ourFolder}).wall;
                if (descriptorBytes == 0) {
                    // As long as the descriptors the drain wrote.
                    runQuietly("cd " + quoted(ourFolder) +
                               " && cat *.json | wc -c > ../drain.json-bytes");
                    descriptorBytes = std::stoll(readWhole(work_ + "/drain.json-bytes")) / FILES;
                }
            } else {
                freshFolder(floorFolder);
                sync();
                Argv argv = {floors_ + "/floor_drain", floorFolder,
                             std::to_string(descriptorBytes > 0 ? descriptorBytes : 700)};
                argv.insert(argv.end(), inputs_[2].begin(), inputs_[2].end());
                t[1] = runChecked(argv, "/dev/null").wall;
            }
        }
        if (run < 0)
            continue;
        ours.push_back(t[0]);
        floor.push_back(t[1]);
        ratio.push_back(t[0] / t[1]);
    }
    double r = medianOf(ratio);
    rows->push_back({"get --all --output-dir of 1,000 x 1 KiB", ms(medianOf(ours)),
                     ms(medianOf(floor)), r, "<= 1.30x against the same work", r <= 1.3});
    runQuietly("rm -rf " + quoted(ourFolder) + " " + quoted(floorFolder));
}

void Bench::startUp(std::vector<Row> *rows) const
{
    Argv hello = {floors_ + "/floor_hello"};
    std::vector<double> version, get, floorVersion, floorGet, versionRatio, getRatio;
    std::string one = work_ + "/one.in";
    // Three times the runs: a few milliseconds each, and noisy.
    for (int run = -1; run < 3 * runs_; run++) {
        double t[4] = {};
        for (int step = 0; step < 4; step++) {
            int which = run % 2 == 0 ? step : 3 - step;
            switch (which) {
            case 0:
                t[0] = qmTimed({"--version"}).wall;
                break;
            case 1:
                t[1] = runChecked(hello, "/dev/null").wall;
                break;
            case 2:
                qmOk({"put", MANAGER, "ONE.Q", one, "--quiet"});
                t[2] = qmTimed({"get", MANAGER, "ONE.Q", "--output", "-"}).wall;
                break;
            default:
                t[3] = runChecked(hello, "/dev/null").wall;
            }
        }
        if (run < 0)
            continue;
        version.push_back(t[0]);
        floorVersion.push_back(t[1]);
        get.push_back(t[2]);
        floorGet.push_back(t[3]);
        versionRatio.push_back(t[0] / t[1]);
        getRatio.push_back(t[2] / t[3]);
    }
    double v = medianOf(versionRatio);
    double g = medianOf(getRatio);
    rows->push_back({"brenquil-qm --version", ms(medianOf(version)), ms(medianOf(floorVersion)), v,
                     "<= 1.30x", v <= 1.3});
    rows->push_back({"local get of 1 KiB to standard output", ms(medianOf(get)),
                     ms(medianOf(floorGet)), g, "<= 1.30x", g <= 1.3});
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> figures = {"streams", "put",   "calls",   "depth",
                                              "get",     "drain", "start-up"};
    std::vector<std::string> chosen(argv + std::min(argc, 6), argv + argc);
    bool known = std::all_of(chosen.begin(), chosen.end(), [&](const std::string &name) {
        return std::find(figures.begin(), figures.end(), name) != figures.end();
    });
    if (argc < 6 || !known) {
        fprintf(stderr,
                "usage: %s BRENQUIL_QM FLOORS_FOLDER WORK_FOLDER RUNS CSV_FILE [FIGURE...]\n",
                argv[0]);
        return 2;
    }
    auto wanted = [&](const char *name) {
        return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
    };
    int runs = std::max(1, static_cast<int>(strtol(argv[4], nullptr, 10)));
    Bench bench(argv[1], argv[2], argv[3], runs);
    std::vector<Row> rows;
    // The streams figure times the single put beside them.
    if (wanted("streams") || wanted("put"))
        bench.streams(&rows);
    if (wanted("calls"))
        bench.calls(&rows);
    if (wanted("depth"))
        bench.depth(&rows);
    if (wanted("get"))
        bench.largeGet(&rows);
    if (wanted("drain"))
        bench.drain(&rows);
    if (wanted("start-up"))
        bench.startUp(&rows);

    FILE *csv = fopen(argv[5], "w");
    fprintf(csv, "figure,brenquil,floor,ratio,goal,met\n");
    printf("Medians of %d pairs (start-up: %d), each against its floor:\n", runs, 3 * runs);
    for (const Row &row : rows) {
        printf("\n  %s\n    brenquil-qm  %s\n    floor        %s\n    ratio %.2fx, goal %s: %s\n",
               row.figure.c_str(), row.ours.c_str(), row.floor.c_str(), row.ratio, row.goal.c_str(),
               row.met ? "met" : "MISSED");
        fprintf(csv, "\"%s\",\"%s\",\"%s\",%.3f,\"%s\",%s\n", row.figure.c_str(), row.ours.c_str(),
                row.floor.c_str(), row.ratio, row.goal.c_str(), row.met ? "met" : "missed");
    }
    fclose(csv);
    printf("\nCSV written to %s\n", argv[5]);
    return 0;
}
