// AMQP figures, pair by pair, each beside a straightforward Proton C++
// program doing the same: brenquil putting a file to a broker queue beside
// amqp_plain_sender (time until the broker settled the message), and
// brenquil-qm get taking it into a file beside amqp_plain_receiver (time
// until the file is on disk and the message accepted).  Whole processes,
// connect to close, and their peak resident memory.
//
//   amqp_bench BRENQUIL BRENQUIL_QM SENDER RECEIVER PORT USER PASSWORD_FILE WORK RUNS
//              PURGE_COMMAND
//
// PURGE_COMMAND (run by sh between runs, outside the timings) empties the
// queue, so that every run meets the broker in the same state; a get's
// message is put by brenquil before it, outside its timing too.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const QUEUE = "q.large";

struct Sample {
    double wall = 0;
    long peakKiB = 0;
};

Sample runOnce(const std::vector<std::string> &argv, const std::string &outputPath,
               const std::vector<std::string> &env, int expected = 0)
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
        for (const std::string &item : env)
            putenv(const_cast<char *>(item.c_str()));
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
        fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
        exit(1);
    }
    Sample sample;
    sample.wall = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    sample.peakKiB = usage.ru_maxrss;
    return sample;
}

void mustContain(const std::string &path, const char *text)
{
    FILE *file = fopen(path.c_str(), "r");
    std::string content;
    char chunk[4096];
    size_t got;
    while (file != nullptr && (got = fread(chunk, 1, sizeof chunk, file)) > 0)
        content.append(chunk, got);
    if (file != nullptr)
        fclose(file);
    if (content.find(text) == std::string::npos) {
        fprintf(stderr, "no \"%s\" in the output of a run:\n%s\n", text, content.c_str());
        exit(1);
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void writeFile(const std::string &path, const std::string &content, mode_t mode)
{
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr || fwrite(content.data(), 1, content.size(), file) != content.size() ||
        fclose(file) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
    chmod(path.c_str(), mode);
}

std::string dataFile(const std::string &work, size_t size)
{
    std::string path = work + "/data." + std::to_string(size);
    std::string bytes(size, '\0');
    uint32_t state = 2463534242u;
    for (size_t i = 0; i < size; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<char>(state);
    }
    writeFile(path, bytes, 0644);
    return path;
}

// What one row of pairs is held to.
struct Goal {
    double ratio;      // the median of ours / theirs, at most
    double peakMiB;    // our largest peak, at most
    const char *words; // the goal as printed
};

// Runs ours and theirs in turns (after prepare, outside the timings), and
// prints each pair and the medians; false when a goal is missed.
bool pairs(const char *name, int runs, const std::function<void()> &prepare,
           const std::function<Sample()> &ours, const std::function<Sample()> &theirs,
           const Goal &goal)
{
    std::vector<double> ratios;
    std::vector<double> ourTimes;
    std::vector<double> theirTimes;
    long ourPeak = 0;
    long theirPeak = 0;
    for (int run = 0; run < runs; run++) {
        Sample a;
        Sample b;
        // Take turns at going first, so a drift of the machine hits both.
        for (int turn = 0; turn < 2; turn++) {
            prepare();
            if ((turn == 0) == (run % 2 == 0))
                a = ours();
            else
                b = theirs();
        }
        ourTimes.push_back(a.wall);
        theirTimes.push_back(b.wall);
        ratios.push_back(a.wall / b.wall);
        ourPeak = std::max(ourPeak, a.peakKiB);
        theirPeak = std::max(theirPeak, b.peakKiB);
        printf("%-13s %4d  %12.4f %12.4f %6.2f  %12.1f %12.1f\n", name, run + 1, a.wall, b.wall,
               a.wall / b.wall, a.peakKiB / 1024.0, b.peakKiB / 1024.0);
    }
    bool memoryMet = ourPeak / 1024.0 <= goal.peakMiB;
    bool ratioMet = median(ratios) <= goal.ratio;
    printf("%-13s %4s  %12.4f %12.4f %6.2f  %12.1f %12.1f  ratio %s, memory %s (%s)\n", name, "med",
           median(ourTimes), median(theirTimes), median(ratios), ourPeak / 1024.0,
           theirPeak / 1024.0, ratioMet ? "met" : "NOT met", memoryMet ? "met" : "NOT met",
           goal.words);
    return ratioMet && memoryMet;
}

long fileSize(const std::string &path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 11) {
        fprintf(stderr, "usage: amqp_bench BRENQUIL BRENQUIL_QM SENDER RECEIVER PORT USER "
                        "PASSWORD_FILE WORK RUNS PURGE_COMMAND\n");
        return 2;
    }
    std::string brenquil = argv[1];
    std::string brenquilQm = argv[2];
    std::string sender = argv[3];
    std::string receiver = argv[4];
    std::string port = argv[5];
    std::string user = argv[6];
    std::string passwordFile = argv[7];
    std::string work = argv[8];
    int runs = atoi(argv[9]);
    std::string purge = argv[10];

    std::string root = work + "/qmgrs";
    mkdir(root.c_str(), 0700);
    mkdir((root + "/BENCH").c_str(), 0700);
    writeFile(root + "/BENCH/qmgr.conf",
              "name=BENCH\ntype=amqp\nurls=amqp://127.0.0.1:" + port + "\nuser=" + user +
                  "\npassword-file=" + passwordFile +
                  "\naddress=/amq/queue/{queue}\ndefault-persistence=no\n",
              0600);
    std::vector<std::string> env = {"BRENQUIL_QM_ROOT=" + root};
    std::string output = work + "/out.txt";
    std::string address = std::string("/amq/queue/") + QUEUE;
    auto emptyQueue = [&] {
        if (system(purge.c_str()) != 0) { // NOLINT(cert-env33-c): the command is bench/run's
            fprintf(stderr, "the purge failed: %s\n", purge.c_str());
            exit(1);
        }
    };

    printf("%-13s %4s  %12s %12s %6s  %12s %12s\n", "put", "pair", "brenquil s", "proton-cpp s",
           "ratio", "brenquil MiB", "proton MiB");
    const size_t putSizes[] = {1, 4u << 20, 100u << 20};
    const char *putNames[] = {"put 1 B", "put 4 MiB", "put 100 MiB"};
    bool goalsMet = true;
    for (size_t s = 0; s < 3; s++) {
        std::string file = dataFile(work, putSizes[s]);
        std::string limit = "size+32 MiB";
        goalsMet &= pairs(
            putNames[s], runs, emptyQueue,
            [&] {
                Sample a = runOnce({brenquil, "-f", file, "-m", "BENCH", "-q", QUEUE}, output, env);
                mustContain(output, "MQPUT ended with reason code 0\n");
                return a;
            },
            [&] {
                return runOnce({sender, port, user, passwordFile, address, file}, output, {});
            },
            {1.0, putSizes[s] / 1048576.0 + 32, limit.c_str()});
        unlink(file.c_str());
    }

    printf("\n%-13s %4s  %12s %12s %6s  %12s %12s\n", "get", "pair", "brenquil-qm s",
           "proton-cpp s", "ratio", "brenquil-qm MiB", "proton MiB");
    const size_t getSizes[] = {4u << 20, 100u << 20};
    const char *getNames[] = {"get 4 MiB", "get 100 MiB"};
    std::string got = work + "/got";
    for (size_t s = 0; s < 2; s++) {
        std::string file = dataFile(work, getSizes[s]);
        auto check = [&](const Sample &sample) {
            if (fileSize(got) != static_cast<long>(getSizes[s])) {
                fprintf(stderr, "a get wrote %ld bytes, not %zu\n", fileSize(got), getSizes[s]);
                exit(1);
            }
            unlink(got.c_str());
            return sample;
        };
        goalsMet &= pairs(
            getNames[s], runs,
            [&] {
                emptyQueue();
                runOnce({brenquil, "-f", file, "-m", "BENCH", "-q", QUEUE}, output, env);
                mustContain(output, "MQPUT ended with reason code 0\n");
            },
            [&] {
                return check(
                    runOnce({brenquilQm, "get", "BENCH", QUEUE, "--output", got}, output, env));
            },
            [&] {
                return check(
                    runOnce({receiver, port, user, passwordFile, address, got}, output, {}));
            },
            {1.1, 64, "1.1x, 64 MiB"});
        unlink(file.c_str());
    }
    // An empty queue, answered by the broker, beside a whole put of one byte
    // (a connection, a link, a settlement, a close): within 200 ms on the
    // loopback, where a get used to wait 2 s.
    printf("\n%-13s %4s  %12s %12s %6s  %12s %12s\n", "empty", "pair", "brenquil-qm s",
           "brenquil s", "ratio", "brenquil-qm MiB", "brenquil MiB");
    std::string one = dataFile(work, 1);
    std::vector<double> emptyTimes;
    goalsMet &= pairs(
        "get, empty", runs, emptyQueue,
        [&] {
            Sample a =
                runOnce({brenquilQm, "get", "BENCH", QUEUE, "--output", got}, output, env, 3);
            emptyTimes.push_back(a.wall);
            return a;
        },
        [&] {
            Sample b = runOnce({brenquil, "-f", one, "-m", "BENCH", "-q", QUEUE}, output, env);
            mustContain(output, "MQPUT ended with reason code 0\n");
            return b;
        },
        {3.0, 64, "3x a put of 1 B, 64 MiB"});
    double emptyMedian = median(emptyTimes);
    bool withinTarget = emptyMedian <= 0.2;
    printf("%-13s %4s  %12.4f %12s  target 0.2000 s: %s\n", "get, empty", "med", emptyMedian, "",
           withinTarget ? "met" : "NOT met");
    goalsMet &= withinTarget;
    unlink(one.c_str());
    printf("(ratio: median of the pairs' time ratios; memory: the largest peak)\n");
    return goalsMet ? 0 : 3;
}
