// AMQP figures: brenquil putting a file to a broker queue, beside a
// straightforward Proton C++ sender (amqp_plain_sender) sending the same
// file to the same queue, pair by pair: time until the broker settled the
// message (the whole process, connect to close) and peak resident memory.
//
//   amqp_bench BRENQUIL SENDER PORT USER PASSWORD_FILE WORK RUNS PURGE_COMMAND
//
// PURGE_COMMAND (run by sh between runs, outside the timings) empties the
// queue, so that every run meets the broker in the same state.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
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
               const std::vector<std::string> &env)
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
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

} // namespace

int main(int argc, char **argv)
{
    if (argc != 9) {
        fprintf(stderr, "usage: amqp_bench BRENQUIL SENDER PORT USER PASSWORD_FILE WORK RUNS "
                        "PURGE_COMMAND\n");
        return 2;
    }
    std::string brenquil = argv[1];
    std::string sender = argv[2];
    std::string port = argv[3];
    std::string user = argv[4];
    std::string passwordFile = argv[5];
    std::string work = argv[6];
    int runs = atoi(argv[7]);
    std::string purge = argv[8];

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

    printf("%-9s %4s  %12s %12s %6s  %13s %13s  %s\n", "size", "pair", "brenquil s", "proton-cpp s",
           "ratio", "brenquil MiB", "proton-cpp MiB", "goal: size+32 MiB");
    const size_t sizes[] = {1, 4u << 20, 100u << 20};
    const char *names[] = {"1 B", "4 MiB", "100 MiB"};
    bool goalsMet = true;
    for (size_t s = 0; s < 3; s++) {
        std::string file = dataFile(work, sizes[s]);
        std::vector<double> ratios;
        std::vector<double> ours;
        std::vector<double> theirs;
        long ourPeak = 0;
        long theirPeak = 0;
        for (int run = 0; run < runs; run++) {
            Sample a;
            Sample b;
            // Take turns at going first, so a drift of the machine hits both.
            for (int turn = 0; turn < 2; turn++) {
                if (system(purge.c_str()) != 0) {
                    fprintf(stderr, "the purge failed: %s\n", purge.c_str());
                    return 1;
                }
                bool brenquilNow = (turn == 0) == (run % 2 == 0);
                if (brenquilNow) {
                    a = runOnce({brenquil, "-f", file, "-m", "BENCH", "-q", QUEUE}, output, env);
                    mustContain(output, "MQPUT ended with reason code 0\n");
                } else {
                    b = runOnce({sender, port, user, passwordFile,
                                 std::string("/amq/queue/") + QUEUE, file},
                                output, {});
                }
            }
            ours.push_back(a.wall);
            theirs.push_back(b.wall);
            ratios.push_back(a.wall / b.wall);
            ourPeak = std::max(ourPeak, a.peakKiB);
            theirPeak = std::max(theirPeak, b.peakKiB);
            printf("%-9s %4d  %12.4f %12.4f %6.2f  %13.1f %13.1f\n", names[s], run + 1, a.wall,
                   b.wall, a.wall / b.wall, a.peakKiB / 1024.0, b.peakKiB / 1024.0);
        }
        double limitMiB = sizes[s] / 1048576.0 + 32;
        bool memoryMet = ourPeak / 1024.0 <= limitMiB;
        bool ratioMet = median(ratios) <= 1.0;
        goalsMet = goalsMet && memoryMet && ratioMet;
        printf("%-9s %4s  %12.4f %12.4f %6.2f  %13.1f %13.1f  ratio %s, memory %s (%.1f)\n",
               names[s], "med", median(ours), median(theirs), median(ratios), ourPeak / 1024.0,
               theirPeak / 1024.0, ratioMet ? "met" : "NOT met", memoryMet ? "met" : "NOT met",
               limitMiB);
        unlink(file.c_str());
    }
    printf("(ratio: median of the pairs' brenquil/proton-cpp times; memory: the largest peak)\n");
    return goalsMet ? 0 : 3;
}
