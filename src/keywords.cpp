/*
 * Reads the command line into the global TransferSettings, whose text fields have fixed widths.
 * setDefaultSettings must run before parseKeywords: it fills the fields with blanks, and a field
 * still starting with a blank is how a missing required keyword is noticed. A table maps each
 * keyword to an action, and the action selects the field to fill. Bad input ends the process here,
 * so parseKeywords returns only with usable settings.
 */
#include "keywords.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The 'N' for dataIsString is set here alone; setDefaultSettings does not touch it.
TransferSettingsRecord TransferSettings = {{0}, {0}, {0}, {0}, {0}, 'N'};

// Starts with a blank because it is printed straight after the program's name.
const char usageText[] = " -f filename -m qmgr -q queue [-s] [-r replyToQ] [-n remoteQMgrName]\n"
                         "-f filename       The name of the input file               \n"
                         "-m qmgr           The name of the queue manager            \n"
                         "-q queue          The name of the output queue             \n"
                         "-s                Flag to signal that data is all string [Optional]\n"
                         "-r replytoq       The name of the reply to queue         [Optional]\n"
                         "-n remoteQMgrName Remote queue manager name              [Optional]\n"
                         "-?                Display this help message              [Optional]\n";

// The - 1 leaves out the closing NUL. Any change to the text stops the build until the count is
// changed too.
static_assert(sizeof(usageText) - 1 == 521, "the usage text has 521 characters");

#ifndef MAIN_SOURCE_NAME
#define MAIN_SOURCE_NAME "main.cpp"
#endif

// Identification only: never read, but kept in the executable (used, and
// reachable through the symbol) so that `strings` and `what`-style tools find it.
[[gnu::used]] const char *const versionInfo[5] = {"Brenquil ", BRENQUIL_VERSION_TEXT, __DATE__,
                                                  __TIME__, MAIN_SOURCE_NAME};

namespace {

enum KeywordAction {
    SET_FILENAME,
    SET_QMGR,
    SET_QUEUE,
    SET_REPLY_TO_Q,
    SET_STRING_FLAG,
    SET_REMOTE_QMGR,
    SKIP_COMMA,
    SHOW_USAGE
};

struct Keyword {
    const char *upperForm;
    const char *lowerForm;
    KeywordAction action;
};

// Only two characters are compared, so "-filename" counts as "-f". For "," the second one is the
// closing NUL, so nothing but a lone comma matches.
const Keyword keywordTable[] = {
    {"-F", "-f", SET_FILENAME},   {"-M", "-m", SET_QMGR},        {"-Q", "-q", SET_QUEUE},
    {"-R", "-r", SET_REPLY_TO_Q}, {"-S", "-s", SET_STRING_FLAG}, {"-N", "-n", SET_REMOTE_QMGR},
    {",", ",", SKIP_COMMA},       {"-?", "-?", SHOW_USAGE},
};

const int KEYWORD_COUNT = sizeof keywordTable / sizeof keywordTable[0];

// Copies value into a fixed field of width characters: NUL fill after a
// shorter value, no NUL after a value that fills the field.
void copyToField(char *field, size_t width, const char *value)
{
    // Looks at no more than width characters, so a longer value is cut to the field without a
    // message.
    size_t length = strnlen(value, width);
    memcpy(field, value, length);
    memset(field + length, '\0', width - length);
}

// Null with width 0 for actions that take no value; parseKeywords handles those before it would
// call this.
char *fieldOf(KeywordAction action, size_t *width)
{
    switch (action) {
    // The width leaves out the array's last byte, where setDefaultSettings puts a NUL, so even a
    // name that fills the field stays terminated.
    case SET_FILENAME:
        *width = FILE_NAME_LENGTH;
        return TransferSettings.filename;
    case SET_QMGR:
        *width = sizeof TransferSettings.qmgr;
        return TransferSettings.qmgr;
    case SET_QUEUE:
        *width = sizeof TransferSettings.queue;
        return TransferSettings.queue;
    case SET_REPLY_TO_Q:
        *width = sizeof TransferSettings.replyToQ;
        return TransferSettings.replyToQ;
    case SET_REMOTE_QMGR:
        *width = sizeof TransferSettings.remoteQMgrName;
        return TransferSettings.remoteQMgrName;
    default:
        *width = 0;
        return nullptr;
    }
}

int findKeyword(const char *argument)
{
    for (int entry = 0; entry < KEYWORD_COUNT; entry++) {
        if (strncmp(argument, keywordTable[entry].upperForm, 2) == 0 ||
            strncmp(argument, keywordTable[entry].lowerForm, 2) == 0)
            return entry;
    }
    return -1;
}

} // namespace

// Linux hands a program started with no arguments at all an empty name.
void showUsageAndExit(const char *programName)
{
    bool named = programName != nullptr && programName[0] != '\0';
    printf("Usage:\n%s%s\n", named ? programName : "brenquil", usageText);
    // A request for help with -? ends with this status too, the same as a refusal.
    exit(EXIT_STATUS_REFUSED);
}

void setDefaultSettings()
{
    memset(TransferSettings.filename, ' ', FILE_NAME_LENGTH);
    TransferSettings.filename[FILE_NAME_LENGTH] = '\0';
    memset(TransferSettings.qmgr, ' ', sizeof TransferSettings.qmgr);
    memset(TransferSettings.queue, ' ', sizeof TransferSettings.queue);
    memset(TransferSettings.replyToQ, ' ', sizeof TransferSettings.replyToQ);
    memset(TransferSettings.remoteQMgrName, ' ', sizeof TransferSettings.remoteQMgrName);
}

// Arguments are taken in order, and the first unknown one ends the program. A repeated keyword
// replaces the earlier value, as copyToField writes the whole width.
void parseKeywords(int argc, char **argv)
{
    bool valueMissing = false;

    for (int index = 1; index < argc; index++) {
        int entry = findKeyword(argv[index]);
        if (entry < 0) {
            printf("Error with keyword parameter!\n");
            printf("Parameter=%s\n", argv[index]);
            exit(EXIT_STATUS_REFUSED);
        }
        KeywordAction action = keywordTable[entry].action;
        if (action == SET_STRING_FLAG) {
            TransferSettings.dataIsString = 'Y';
        } else if (action == SHOW_USAGE) {
            showUsageAndExit(argv[0]);
        } else if (action != SKIP_COMMA) {
            // A keyword with no argument after it leads to the usage text below, even if the
            // required fields are already filled.
            if (index + 1 >= argc) {
                valueMissing = true;
                break;
            }
            size_t width = 0;
            char *field = fieldOf(action, &width);
            // The increment steps over the value so that the loop does not take it for a keyword:
            // "-q -s" names a queue "-s" and leaves the string flag alone.
            copyToField(field, width, argv[++index]);
        }
    }

    // Queue, manager and file name are required; the reply-to queue and remote manager may stay
    // blank. A value that itself begins with a blank counts as not given.
    if (TransferSettings.queue[0] == ' ' || TransferSettings.qmgr[0] == ' ' ||
        TransferSettings.filename[0] == ' ' || valueMissing)
        showUsageAndExit(argv[0]);
}
