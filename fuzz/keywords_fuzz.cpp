// Fuzzes the keyword scan with arbitrary argument vectors: the input is
// split at NUL bytes into up to 14 arguments after the program's name.
#include "keywords.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The scan ends the process on a refused command line; here that exit
// returns to the fuzzer instead (the link wraps exit).
extern "C" [[noreturn]] void __real_exit(int status);
static jmp_buf scanEnded;
static bool scanning = false;

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (scanning)
        longjmp(scanEnded, 1);
    __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args = {"brenquil"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < 15; i++) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (args.size() < 15 && (!current.empty() || size == 0))
        args.push_back(current);
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    TransferSettings.dataIsString = 'N';
    setDefaultSettings();
    scanning = true;
    if (setjmp(scanEnded) == 0) {
        parseKeywords(static_cast<int>(args.size()), argv.data());
        scanning = false;
        // Accepted: the required fields are given and the path is terminated.
        if (TransferSettings.filename[FILE_NAME_LENGTH] != '\0' ||
            TransferSettings.filename[0] == ' ' || TransferSettings.qmgr[0] == ' ' ||
            TransferSettings.queue[0] == ' ' ||
            (TransferSettings.dataIsString != 'N' && TransferSettings.dataIsString != 'Y'))
            abort();
    }
    scanning = false;
    return 0;
}
