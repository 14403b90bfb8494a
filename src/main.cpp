// brenquil: puts the whole content of one file as one message on a queue.
#include "input.h"
#include "keywords.h"
#include "mqi/mqi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The program name counts towards argc, so 7 to 12 means six to eleven arguments after it.
const int MIN_ARGUMENT_COUNT = 7;
const int MAX_ARGUMENT_COUNT = 12;

// A name field is copied whole: up to its first NUL, NULs after that.
void copyNameField(MQCHAR *target, const MQCHAR *source)
{
    // A 48-character name fills the field and leaves no terminator, which is why main prints
    // ObjectName with %.48s.
    strncpy(target, source, MQ_Q_NAME_LENGTH);
}

void setTargetQueue(MQOD *od)
{
    copyNameField(od->ObjectName, TransferSettings.queue);
    copyNameField(od->ObjectQMgrName, TransferSettings.remoteQMgrName);
}

// A blank first character in replyToQ means no reply queue, so the setting must hold a blank
// there, not an empty string, to give a datagram.
void prepareMessageDescriptor(MQMD *md)
{
    if (TransferSettings.replyToQ[0] == ' ') {
        md->MsgType = MQMT_DATAGRAM;
        memset(md->ReplyToQ, ' ', sizeof md->ReplyToQ);
    } else {
        md->MsgType = MQMT_REQUEST;
        copyNameField(md->ReplyToQ, TransferSettings.replyToQ);
    }
    memcpy(md->CorrelId, MQCI_NONE, sizeof md->CorrelId);
    // A zero message identifier asks the queue manager to generate a fresh one during MQPUT.
    memcpy(md->MsgId, MQMI_NONE, sizeof md->MsgId);
    if (TransferSettings.dataIsString == 'Y') {
        // The field takes eight bytes without the literal's terminator. Without this copy, Format
        // keeps the blanks from MQMD_DEFAULT.
        memcpy(md->Format, MQFMT_STRING, sizeof md->Format);
        printf("md.Format=%s\n", MQFMT_STRING);
    }
}

// The shell sees only the low 8 bits of a status; a failed connect must
// never read as success.
int connectFailureStatus(MQLONG reason)
{
    // Reason 2059 is 0x80B, so the shell sees 11. Reason 2048 is 0x800, whose low byte is 0, so 1
    // is returned instead.
    return (reason & 0xFF) != 0 ? reason : 1;
}

} // namespace

int main(int argc, char **argv)
{
    MQOD od = MQOD_DEFAULT;
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;

    if (argc < MIN_ARGUMENT_COUNT || argc > MAX_ARGUMENT_COUNT)
        showUsageAndExit(argc > 0 ? argv[0] : nullptr);
    printf("Starting Brenquil\n");
    setDefaultSettings();
    parseKeywords(argc, argv);

    // The size is measured before connecting, and the same figure is passed to loadMessageContent
    // later.
    long long measuredSize = measureInputFile(TransferSettings.filename);
    refuseOversizedFile(measuredSize);

    MQHCONN connectionHandle = MQHC_DEF_HCONN;
    MQLONG completionCode = MQCC_OK;
    // Kept apart from reasonCode, which later calls overwrite, because the decision to disconnect
    // at the end depends on it.
    MQLONG connectReason = MQRC_NONE;
    MQCONN(TransferSettings.qmgr, &connectionHandle, &completionCode, &connectReason);
    printf("MQCONN ended with cc %ld rc %ld\n", static_cast<long>(completionCode),
           static_cast<long>(connectReason));
    // A warning goes on: MQRC_ALREADY_CONNECTED comes with MQCC_WARNING and still yields a usable
    // handle.
    if (completionCode == MQCC_FAILED)
        exit(connectFailureStatus(connectReason));

    setTargetQueue(&od);
    printf("Target queue is %.48s\n", od.ObjectName);

    MQHOBJ queueHandle = MQHO_NONE;
    MQLONG openOptions = MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING;
    MQLONG openCompletionCode = MQCC_OK;
    MQLONG reasonCode = MQRC_NONE;
    MQOPEN(connectionHandle, &od, openOptions, &queueHandle, &openCompletionCode, &reasonCode);
    printf("MQOPEN ended with reason code %ld\n", static_cast<long>(reasonCode));

    if (openCompletionCode != MQCC_OK) {
        printf("unable to open queue for output\n");
    } else {
        MQLONG messageLength = loadMessageContent(TransferSettings.filename, measuredSize);
        // A length below 1 skips the put, but the buffer is still released and the queue closed.
        if (messageLength >= 1) {
            prepareMessageDescriptor(&md);
            MQPUT(connectionHandle, queueHandle, &md, &pmo, messageLength, messageBuffer,
                  &completionCode, &reasonCode);
            printf("MQPUT ended with reason code %ld\n", static_cast<long>(reasonCode));
        }
        releaseMessageBuffer();

        MQLONG closeOptions = MQCO_NONE;
        MQCLOSE(connectionHandle, &queueHandle, closeOptions, &completionCode, &reasonCode);
        printf("MQCLOSE ended with reason code %ld\n", static_cast<long>(reasonCode));
    }

    // A connection that existed before MQCONN is left open for whoever made it.
    if (connectReason != MQRC_ALREADY_CONNECTED) {
        MQDISC(&connectionHandle, &completionCode, &reasonCode);
        printf("MQDISC ended with reason code %ld\n", static_cast<long>(reasonCode));
    }

    printf("Brenquil is ending.\n");
    return 0;
}
