// Many small files, as a script moves them: one brenquil-qm put of all of
// them against one brenquil run per file, on a non-persistent and on a
// persistent queue, side by side.
//
//   many_files BRENQUIL BRENQUIL_QM WORK_FOLDER RUNS CSV_FILE [FILES]
//
// FILES (1000) files of 64 bytes each.  Each figure is the median of RUNS
// rounds; a round empties the queue before each side, the two sides take
// turns in both orders, and each side's depth is checked afterwards, since
// brenquil exits 0 after a refused put.
#include "timing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const long long FILE_SIZE = 64;

// The time in seconds that one way of putting the whole set of files took, summed over its
// processes.
struct Side {
    double wall = 0;
    double cpu = 0;
};

// Holds the two program paths and the queue root. Each command gets BRENQUIL_QM_ROOT, so the
// benchmark works on its own root whatever the caller's environment says.
class Bench {
  public:
    Bench(std::string brenquil, std::string qm, const std::string &work)
        : brenquil_(std::move(brenquil)), qm_(std::move(qm)), root_(work + "/many-qmgrs"),
          scratch_(work + "/many-out"), env_{"BRENQUIL_QM_ROOT=" + root_}
    {
        std::string command = "BRENQUIL_QM_ROOT=" + quoted(root_) + " " + quoted(qm_);
        // Queues left by an earlier run are removed first, so that create and define start from
        // nothing. A step that fails ends the program.
        runQuietly("rm -rf " + quoted(root_));
        runQuietly(command + " create BENCH.QM >/dev/null");
        // The depth limit has to cover all the files of one turn, because the queue is emptied
        // only between turns.
        runQuietly(command + " define BENCH.QM NP.Q --max-depth 100000 >/dev/null");
        // The put commands name no persistence, so this queue default is what sets the two queues
        // apart.
        runQuietly(command + " define BENCH.QM P.Q --max-depth 100000 --default-persistence yes "
                             ">/dev/null");
    }

    void clear(const std::string &queue) const
    {
        runChecked({qm_, "clear", "BENCH.QM", queue}, "/dev/null", env_);
    }

    // Exits unless the queue holds expected messages.
    void checkDepth(const std::string &queue, size_t expected) const
    {
        runChecked({qm_, "depth", "BENCH.QM", queue}, scratch_, env_);
        std::string said = readWhole(scratch_);
        // The comparison includes the line end: 1000 files must give exactly "1000\n". The scratch
        // file is truncated for each command, so no older answer can remain in it.
        if (said != std::to_string(expected) + "\n") {
            fprintf(stderr, "many_files: %s holds %s messages, not %zu\n", queue.c_str(),
                    said.c_str(), expected);
            exit(1);
        }
    }

    // All paths go to a single process, so its start-up is paid once for the whole set.
    Side oneCommand(const std::string &queue, const std::vector<std::string> &files) const
    {
        std::vector<std::string> argv = {qm_, "put", "BENCH.QM", queue, "--quiet"};
        argv.insert(argv.end(), files.begin(), files.end());
        Sample sample = runChecked(argv, "/dev/null", env_);
        return {sample.wall, sample.cpu};
    }

    // Adds up the samples of one process per file. Each sample covers start, run and exit, while
    // this loop's own work between two processes is left out.
    Side runEach(const std::string &queue, const std::vector<std::string> &files) const
    {
        Side side;
        for (const std::string &file : files) {
            Sample sample = runChecked({brenquil_, "-f", file, "-m", "BENCH.QM", "-q", queue},
                                       "/dev/null", env_);
            side.wall += sample.wall;
            side.cpu += sample.cpu;
        }
        return side;
    }

  private:
    std::string brenquil_;
    std::string qm_;
    std::string root_;
    std::string scratch_;
    // Must stay declared after root_, since members are initialised in declaration order and this
    // one is built from root_.
    std::vector<std::string> env_;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: %s BRENQUIL BRENQUIL_QM WORK_FOLDER RUNS CSV_FILE [FILES]\n",
                argv[0]);
        return 2;
    }
    std::string work = argv[3];
    // Text that is not a number reads as 0 and is raised to 1, so there is at least one recorded
    // round for the medians.
    int runs = std::max(1, static_cast<int>(strtol(argv[4], nullptr, 10)));
    size_t count =
        argc == 7 ? static_cast<size_t>(std::max(1L, strtol(argv[6], nullptr, 10))) : 1000;
    std::string inputs = work + "/many-files";
    // This also creates the work folder itself, which must exist before Bench puts its queue root
    // and scratch file there.
    runQuietly("rm -rf " + quoted(inputs) + " && mkdir -p " + quoted(inputs));
    std::vector<std::string> files;
    for (size_t i = 0; i < count; i++) {
        files.push_back(inputs + "/file-" + std::to_string(i));
        FILE *file = fopen(files.back().c_str(), "wb");
        if (file == nullptr) {
            perror(files.back().c_str());
            return 1;
        }
        // Each file repeats one letter: file 0 is all 'a', and file 27 is all 'b' because 27 % 26
        // = 1.
        std::string data(FILE_SIZE, static_cast<char>('a' + i % 26));
        fwrite(data.data(), 1, data.size(), file);
        fclose(file);
    }
    Bench bench(argv[1], argv[2], work);

    FILE *csv = fopen(argv[5], "w");
    fprintf(csv, "files,queue,command,median_wall_s,median_cpu_s,yardstick,"
                 "yardstick_median_wall_s,ratio\n");
    printf("%zu files of %lld bytes, median of %d rounds\n", count, FILE_SIZE, runs);
    printf("%-16s %-36s %10s %10s %12s %8s\n", "queue", "command", "wall ms", "cpu ms",
           "ms per file", "ratio");
    for (const char *queue : {"NP.Q", "P.Q"}) {
        std::vector<double> oneWall, oneCpu, eachWall, eachCpu;
        for (int run = -1; run < runs; run++) { // run -1 warms the caches
            Side one;
            Side each;
            for (int turn = 0; turn < 2; turn++) {
                // The order flips with each round: run -1 gives 0 and the single put goes first,
                // run 0 gives 1 and the separate runs go first.
                bool oneFirst = (run + 1) % 2 == 0;
                bench.clear(queue);
                // Flushes what the clear and the previous side left unwritten, so that it is not
                // written back during the next timed side.
                sync();
                // True in exactly one of the two turns, so each round fills both one and each.
                // With oneFirst false, turn 0 takes the separate runs and turn 1 the single put.
                if ((turn == 0) == oneFirst) {
                    one = bench.oneCommand(queue, files);
                } else {
                    each = bench.runEach(queue, files);
                }
                bench.checkDepth(queue, files.size());
            }
            // The warm-up round is still checked for depth, but its times are dropped.
            if (run < 0)
                continue;
            oneWall.push_back(one.wall);
            oneCpu.push_back(one.cpu);
            eachWall.push_back(each.wall);
            eachCpu.push_back(each.cpu);
        }
        std::string queueName = std::string(queue) + (queue[0] == 'P' ? " persistent" : "");
        std::string oneName = "one brenquil-qm put of " + std::to_string(count);
        std::string eachName = std::to_string(count) + " brenquil runs";
        // Above 1 means the single put is faster: 2.0 s against 0.1 s gives 20.
        double ratio = median(eachWall) / median(oneWall);
        printf("%-16s %-36s %10.1f %10.1f %12.3f %8s\n", queueName.c_str(), oneName.c_str(),
               median(oneWall) * 1e3, median(oneCpu) * 1e3,
               median(oneWall) * 1e3 / static_cast<double>(count), "");
        printf("%-16s %-36s %10.1f %10.1f %12.3f %7.1fx\n", "", eachName.c_str(),
               median(eachWall) * 1e3, median(eachCpu) * 1e3,
               median(eachWall) * 1e3 / static_cast<double>(count), ratio);
        // The CSV keeps seconds where the table shows milliseconds. The command names contain no
        // commas, so the fields need no quoting.
        fprintf(csv, "%zu,%s,%s,%.6f,%.6f,%s,%.6f,%.3f\n", count, queue, oneName.c_str(),
                median(oneWall), median(oneCpu), eachName.c_str(), median(eachWall), ratio);
        // Empties this queue so that its messages do not lie on the disk while the next queue is
        // measured.
        bench.clear(queue);
    }
    fclose(csv);
    printf("(ratio: how many times longer the brenquil runs take than the one put)\n");
    // Only the input files are removed; the queue root stays until the next Bench deletes it.
    runQuietly("rm -rf " + quoted(inputs));
    return 0;
}
