// An MQI for tests: each call answers what the test's script says and
// records its arguments.
//
// BRENQUIL_TEST_SCRIPT names a file of lines "CALL cc rc [handle=N]
// [do=ACTION:ARG:...]"; a call without a line completes with MQCC_OK.
// On MQOPEN, the actions change the world between the measuring and the
// loading of the input file:
//   remove:PATH  truncate:PATH:N  append:PATH:N  dir:PATH (a folder in the
//   file's place)  memory:BYTES (limit the address space)
// BRENQUIL_TEST_RECORD names a file to which each call appends one line
// with its arguments, byte fields in hex.
#include "mqi/mqi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The defaults describe a successful call, so a Reply that no script line has filled in answers
// with MQCC_OK and MQRC_NONE.
struct Reply {
    MQLONG cc = MQCC_OK;
    MQLONG rc = MQRC_NONE;
    // Kept apart from the value so that a script can hand out any handle, 0 included, instead of
    // the call's default.
    bool hasHandle = false;
    MQLONG handle = 0;
    std::vector<std::string> actions;
};

// Parses the script at the first call and keeps the result for the life of the process, so later
// edits to the file have no effect.
std::map<std::string, Reply> &script()
{
    static std::map<std::string, Reply> replies;
    static bool loaded = false;
    if (loaded)
        return replies;
    // Set before the file is opened: without a script the map stays empty and the file is not
    // looked for again.
    loaded = true;
    const char *path = getenv("BRENQUIL_TEST_SCRIPT");
    FILE *file = path != nullptr ? fopen(path, "r") : nullptr;
    if (file == nullptr)
        return replies;
    char line[4096];
    while (fgets(line, sizeof line, file) != nullptr) {
        std::istringstream words(line);
        std::string call;
        Reply reply;
        // Blank lines, and lines without a name followed by two numbers, are skipped.
        if (!(words >> call >> reply.cc >> reply.rc))
            continue;
        std::string word;
        while (words >> word) {
            if (word.compare(0, 7, "handle=") == 0) {
                reply.hasHandle = true;
                reply.handle = atoi(word.c_str() + 7);
            } else if (word.compare(0, 3, "do=") == 0) {
                reply.actions.push_back(word.substr(3));
            }
        }
        // A later line for the same call replaces the earlier one, so a call gets the same answer
        // however often it is made.
        replies[call] = reply;
    }
    fclose(file);
    return replies;
}

Reply answer(const char *call, PMQLONG compCode, PMQLONG reason)
{
    // Indexing the map adds a default Reply for a call the script does not name, which is how such
    // a call succeeds.
    Reply reply = script()[call];
    *compCode = reply.cc;
    *reason = reply.rc;
    return reply;
}

std::string hex(const void *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    std::string text;
    for (size_t i = 0; i < length; i++) {
        // High half first: the byte 0x4D becomes "4d".
        text += digits[b[i] >> 4];
        text += digits[b[i] & 0xF];
    }
    return text;
}

void record(const std::string &line)
{
    const char *path = getenv("BRENQUIL_TEST_RECORD");
    if (path == nullptr)
        return;
    // Opened in append mode for each call, so lines keep the order of the calls and those already
    // written remain if the program dies later.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::string text = line + "\n";
    if (fd >= 0) {
        // A failed write ends the program rather than leave a record that lacks a call.
        if (write(fd, text.data(), text.size()) < 0)
            abort();
        close(fd);
    }
}

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    return parts;
}

// Colons separate the arguments and the script is split at white space, so a PATH can contain
// neither. "truncate:/tmp/in:5" gives the parts "truncate", "/tmp/in" and "5". An unknown verb
// does nothing.
void perform(const std::string &action)
{
    std::vector<std::string> parts = split(action, ':');
    const std::string &verb = parts[0];
    if (verb == "remove") {
        unlink(parts[1].c_str());
    } else if (verb == "truncate") {
        if (truncate(parts[1].c_str(), atoll(parts[2].c_str())) != 0)
            abort();
    } else if (verb == "append") {
        FILE *file = fopen(parts[1].c_str(), "ab");
        for (long long i = 0; i < atoll(parts[2].c_str()); i++)
            fputc('+', file);
        fclose(file);
    } else if (verb == "dir") {
        // mkdir fails while the name is taken, so the file has to go first.
        unlink(parts[1].c_str());
        mkdir(parts[1].c_str(), 0755);
    } else if (verb == "memory") {
        struct rlimit limit;
        // With the hard limit lowered too, an unprivileged process cannot raise it again; it holds
        // until the process ends.
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(atoll(parts[1].c_str()));
        setrlimit(RLIMIT_AS, &limit);
    }
}

// 64-bit FNV-1a: a fingerprint of data too large to record in full.
unsigned long long fingerprint(const void *bytes, size_t length)
{
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    // This is also the result for empty input. The products below wrap modulo 2^64, as the hash
    // requires.
    unsigned long long hash = 14695981039346656037ull;
    for (size_t i = 0; i < length; i++)
        hash = (hash ^ b[i]) * 1099511628211ull;
    return hash;
}

// Data of exactly this size is still written out, as 131072 hex digits; one byte more and MQPUT
// records the fingerprint.
const size_t RECORDED_DATA_LIMIT = 65536;

} // namespace

// Reads the full fixed length of the name whatever it holds, so the caller must pass a whole
// padded field. The handle is set even when the script makes the call fail.
extern "C" void MQCONN(PMQCHAR pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason)
{
    record("MQCONN qmgr=" + hex(pQMgrName, MQ_Q_MGR_NAME_LENGTH));
    Reply reply = answer("MQCONN", pCompCode, pReason);
    *pHconn = reply.hasHandle ? reply.handle : 7;
}

extern "C" void MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj,
                       PMQLONG pCompCode, PMQLONG pReason)
{
    record("MQOPEN hconn=" + std::to_string(Hconn) + " options=" + std::to_string(Options) +
           " od=" + hex(pObjDesc, sizeof(MQOD)));
    // The default handle differs from MQCONN's 7, so the record shows if a caller mixes up the
    // two.
    Reply reply = answer("MQOPEN", pCompCode, pReason);
    *pHobj = reply.hasHandle ? reply.handle : 11;
    // The actions run before MQOPEN returns, so the caller meets the changed file or limit at its
    // next step. Actions scripted for other calls are parsed but not performed.
    for (const std::string &action : reply.actions)
        perform(action);
}

extern "C" void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                      MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason)
{
    std::string data =
        static_cast<size_t>(BufferLength) <= RECORDED_DATA_LIMIT
            ? "data=" + hex(pBuffer, static_cast<size_t>(BufferLength))
            : "fnv=" + std::to_string(fingerprint(pBuffer, static_cast<size_t>(BufferLength)));
    record("MQPUT hconn=" + std::to_string(Hconn) + " hobj=" + std::to_string(Hobj) +
           " md=" + hex(pMsgDesc, sizeof(MQMD)) + " pmo=" + hex(pPutMsgOpts, sizeof(MQPMO)) +
           " length=" + std::to_string(BufferLength) + " " + data);
    answer("MQPUT", pCompCode, pReason);
}

// The handle is read through its pointer for the record and left unchanged, also on success.
extern "C" void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode,
                        PMQLONG pReason)
{
    record("MQCLOSE hconn=" + std::to_string(Hconn) + " hobj=" + std::to_string(*pHobj) +
           " options=" + std::to_string(Options));
    answer("MQCLOSE", pCompCode, pReason);
}

extern "C" void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason)
{
    record("MQDISC hconn=" + std::to_string(*pHconn));
    answer("MQDISC", pCompCode, pReason);
}
