// The input file: measuring it, loading it into one block, releasing it.
#ifndef BRENQUIL_INPUT_H
#define BRENQUIL_INPUT_H

#include "mqi/mqi.h"

#define MAX_MESSAGE_BYTES 104857600

// Measured size of a file that exists but whose length cannot be taken.
#define SIZE_NOT_MEASURABLE (-1)

extern MQBYTE *messageBuffer;

long long measureInputFile(const char *path);
void refuseOversizedFile(long long measuredSize);
MQLONG loadMessageContent(const char *path, long long measuredSize);
MQLONG loadInputFile(const char *path, long long capacity);
void releaseMessageBuffer();

#endif
