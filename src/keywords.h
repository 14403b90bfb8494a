// Command line of one run: the settings record and the keyword scan.
#ifndef BRENQUIL_KEYWORDS_H
#define BRENQUIL_KEYWORDS_H

#include "mqi/mqi.h"

#define FILE_NAME_LENGTH 260

// Text fields are fixed-width, not terminated strings: a shorter value is
// followed by NULs, a value as long as the field or longer fills it and has
// no NUL.  filename has one more byte that always stays NUL, so that a full
// field can still be opened as a path.
struct TransferSettingsRecord {
    char filename[FILE_NAME_LENGTH + 1];
    MQCHAR qmgr[MQ_Q_MGR_NAME_LENGTH];
    MQCHAR queue[MQ_Q_NAME_LENGTH];
    MQCHAR replyToQ[MQ_Q_NAME_LENGTH];
    MQCHAR remoteQMgrName[MQ_Q_MGR_NAME_LENGTH];
    char dataIsString;
};

extern TransferSettingsRecord TransferSettings;
extern const char usageText[];
extern const char *const versionInfo[5];

// Exit status of a refused command line, "-?" and an oversized file.
#define EXIT_STATUS_REFUSED (-1)

void showUsageAndExit(const char *programName);
void setDefaultSettings();
void parseKeywords(int argc, char **argv);

#endif
