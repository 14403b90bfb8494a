// In-process figures: loading a file into the message block against a plain
// read loop, and the local queue manager's put of a buffer in memory
// against write plus rename of the same bytes.
#include "input.h"
#include "localqm/layout.h"
#include "localqm/local_kind.h"
#include "localqm/queue.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The folder is made on the first call and its name kept in a static, so the inputs, the queue
// manager's root and the rename target share one folder, which main removes at the end.
std::string workFolder()
{
    static std::string folder = [] {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/bench-XXXXXX";
        // mkdtemp overwrites the six X's in place, so it needs a writable array ending in NUL, not
        // the string's own constant text.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr)
            abort();
        return std::string(name.data());
    }();
    return folder;
}

// Makes the input once per size and returns its path: two benchmarks asking for 65536 both read
// input-65536. Only existence is checked, so a change to the pattern needs no care for old files:
// the folder is new in each process.
std::string inputOfSize(long long size)
{
    std::string path = workFolder() + "/input-" + std::to_string(size);
    if (access(path.c_str(), F_OK) != 0) {
        std::vector<char> bytes(static_cast<size_t>(size));
        // The product is taken before the shift and the cast keeps the low eight bits: byte 0 is
        // 0, byte 1 is 2654435761 >> 13 = 324027, which leaves 187.
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = static_cast<char>(i * 2654435761u >> 13);
        std::ofstream(path, std::ios::binary).write(bytes.data(), size);
    }
    return path;
}

// Gives each benchmark the same three sizes, 65536, 4194304 and 104857600 bytes, so that their
// rows can be compared size by size.
void sizes(benchmark::internal::Benchmark *b)
{
    b->Arg(64 << 10)->Arg(4 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);
}

// The program's loading step: obtain the block, read the file into it,
// release it.  Its lines go to /dev/null (see main).
void LoadIntoMessageBlock(benchmark::State &state)
{
    std::string path = inputOfSize(state.range(0));
    for (auto _ : state) {
        MQLONG loaded = loadMessageContent(path.c_str(), state.range(0));
        // SkipWithError does not leave the body, so the block is still released after a short
        // load.
        if (loaded != state.range(0))
            state.SkipWithError("short load");
        benchmark::DoNotOptimize(messageBuffer);
        releaseMessageBuffer();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(LoadIntoMessageBlock)->Apply(sizes);

// The plain way: a heap block and a read loop over the same file.
void ReadLoopIntoHeapBlock(benchmark::State &state)
{
    std::string path = inputOfSize(state.range(0));
    for (auto _ : state) {
        // Allocating and freeing stay inside the timed loop, as obtaining and releasing the block
        // do in LoadIntoMessageBlock.
        char *block = static_cast<char *>(malloc(static_cast<size_t>(state.range(0))));
        int fd = open(path.c_str(), O_RDONLY);
        long long have = 0;
        ssize_t got;
        // A read may return less than asked, so each one continues at the offset reached.
        while (have < state.range(0) &&
               (got = read(fd, block + have, static_cast<size_t>(state.range(0) - have))) > 0)
            have += got;
        close(fd);
        benchmark::DoNotOptimize(block);
        free(block);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ReadLoopIntoHeapBlock)->Apply(sizes);

// Builds the queue from the bottom up, each step using the one before: root, manager, open
// manager, queue definition, open queue. Only the opened queue outlives the constructor.
struct Queue {
    localqm::Queue opened;
    Queue()
    {
        std::string root = workFolder() + "/qmgrs";
        util::FileHandle rootFd;
        registry::openRoot(root, true, &rootFd);
        localqm::ManagerConfig config;
        config.name = "BENCH";
        std::string problem;
        registry::createManager(rootFd.get(), config.name, localqm::LOCAL_KIND,
                                localqm::localSettings(config), false, "");
        registry::Manager manager;
        registry::openManager(rootFd.get(), "BENCH", &manager);
        localqm::QueueConfig queue;
        queue.name = "Q";
        // Equal to the largest size in sizes(); a larger benchmark size needs this raised too.
        queue.maxMsgLength = 100 << 20;
        queue.maxDepth = 1000000;
        bool created = false;
        long long held = 0;
        localqm::defineQueue(manager, queue, false, &created, &held);
        localqm::openQueue(manager, "Q", true, &opened);
    }
};

void LocalQueueManagerPut(benchmark::State &state)
{
    // The library calls this function several times, for each size and while it settles the
    // iteration count; static keeps the manager and queue from being created again under the same
    // root.
    static Queue queue;
    std::vector<char> data(static_cast<size_t>(state.range(0)), 'x');
    MQMD md = MQMD_DEFAULT;
    // Non-persistent, to stand beside WriteAndRename, which flushes nothing either.
    md.Persistence = MQPER_NOT_PERSISTENT;
    md.Priority = 0;
    for (auto _ : state) {
        if (localqm::putMessage(queue.opened, 1000000, md, data.data(), data.size()) !=
            util::Status::OK)
            state.SkipWithError("put failed");
        // Clearing is untimed and happens every round, so messages of 100 MiB do not pile up on
        // disk.
        state.PauseTiming();
        long long removed = 0;
        long long damaged = 0;
        localqm::clearQueue(queue.opened, &removed, &damaged);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(LocalQueueManagerPut)->Apply(sizes);

void WriteAndRename(benchmark::State &state)
{
    std::vector<char> data(static_cast<size_t>(state.range(0)), 'x');
    std::string temporary = workFolder() + "/file.tmp";
    std::string target = workFolder() + "/file";
    for (auto _ : state) {
        // O_EXCL demands that the name be free; the rename below frees it again for the next
        // round.
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        size_t done = 0;
        ssize_t wrote;
        while (done < data.size() &&
               (wrote = write(fd, data.data() + done, data.size() - done)) > 0)
            done += static_cast<size_t>(wrote);
        close(fd);
        rename(temporary.c_str(), target.c_str());
        // Removing the target, untimed, means each rename names a new file instead of replacing an
        // old one.
        state.PauseTiming();
        unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WriteAndRename)->Apply(sizes);

} // namespace

int main(int argc, char **argv)
{
    // The loading step prints its lines; keep them out of the report.
    int report = dup(STDOUT_FILENO);
    // The duplicate must be taken before freopen, which closes the original standard output; it is
    // then the only way left to reach it.
    if (report < 0 || freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    FILE *reportStream = fdopen(report, "w");
    benchmark::Initialize(&argc, argv);
    // Appending: a report sent to a file must not truncate what came before.
    static std::ofstream out("/dev/fd/" + std::to_string(fileno(reportStream)), std::ios::app);
    // Colours only on a terminal: a report kept in a file stays plain.
    benchmark::ConsoleReporter reporter(isatty(report) != 0
                                            ? benchmark::ConsoleReporter::OO_ColorTabular
                                            : benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Runs after the last benchmark, since they all work in this folder. If a filter selected
    // none, workFolder() creates the folder here just to have it removed. A failed removal makes
    // the exit status 1.
    std::string cleanup = "rm -rf '" + workFolder() + "'";
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
