// Timing whole processes for the benchmarks: run one, note its wall and
// CPU time and its peak memory.
#ifndef BRENQUIL_BENCH_TIMING_H
#define BRENQUIL_BENCH_TIMING_H

#include <string>
#include <vector>

struct Sample {
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds
    long peakKiB = 0; // largest resident set
    int status = -1;  // exit status, or 128 + signal
};

// Runs argv (argv[0] is the path) with standard output sent to outputPath,
// created afresh; extraEnv ("NAME=value") is added to the environment.
// Safe to call from several threads at once.
Sample runTimed(const std::vector<std::string> &argv, const std::string &outputPath,
                const std::vector<std::string> &extraEnv = {});

// As runTimed, and exits with a message unless the process exits with 0.
Sample runChecked(const std::vector<std::string> &argv, const std::string &outputPath,
                  const std::vector<std::string> &extraEnv = {});

// Runs a shell command, and exits with a message unless it succeeds.
void runQuietly(const std::string &command);

double median(std::vector<double> values);
std::string readWhole(const std::string &path);
// A path quoted for sh.
std::string quoted(const std::string &path);

#endif
