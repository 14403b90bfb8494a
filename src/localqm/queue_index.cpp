#include "localqm/queue_index.h"

#include "localqm/message_file.h"
#include "util/file_toolkit.h"

#include <cstring>
#include <unistd.h>

namespace localqm {

namespace {

const char INDEX_MAGIC[8] = {'B', 'R', 'Q', 'I', 'D', 'X', '\r', '\n'};

} // namespace

void encodeIndex(const Index &index, unsigned char *bytes)
{
    memset(bytes, 0, INDEX_LENGTH);
    memcpy(bytes, INDEX_MAGIC, 8);
    uint32_t version = 1;
    memcpy(bytes + 8, &version, 4);
    memcpy(bytes + 12, &index.adopting, 4);
    for (int p = 0; p < PRIORITIES; p++) {
        memcpy(bytes + 16 + static_cast<size_t>(p) * 16, &index.first[p], 8);
        memcpy(bytes + 24 + static_cast<size_t>(p) * 16, &index.next[p], 8);
    }
    uint64_t sum = checksumOf(bytes, INDEX_BODY_LENGTH);
    memcpy(bytes + INDEX_BODY_LENGTH, &sum, 8);
}

bool decodeIndex(const unsigned char *bytes, Index *index)
{
    uint32_t version;
    uint64_t sum;
    memcpy(&version, bytes + 8, 4);
    memcpy(&sum, bytes + INDEX_BODY_LENGTH, 8);
    if (memcmp(bytes, INDEX_MAGIC, 8) != 0 || version != 1 ||
        checksumOf(bytes, INDEX_BODY_LENGTH) != sum)
        return false;
    memcpy(&index->adopting, bytes + 12, 4);
    if (index->adopting >= 1u << PRIORITIES)
        return false;
    for (int p = 0; p < PRIORITIES; p++) {
        memcpy(&index->first[p], bytes + 16 + static_cast<size_t>(p) * 16, 8);
        memcpy(&index->next[p], bytes + 24 + static_cast<size_t>(p) * 16, 8);
        if (index->first[p] < 1 || index->first[p] > index->next[p] ||
            index->next[p] > ARRIVAL_LIMIT)
            return false;
    }
    return true;
}

bool readIndexFile(const Queue &queue, Index *index)
{
    unsigned char bytes[INDEX_LENGTH + 1];
    ssize_t got = queue.index.valid() ? pread(queue.index.get(), bytes, sizeof bytes, 0) : -1;
    return got == static_cast<ssize_t>(INDEX_LENGTH) && decodeIndex(bytes, index);
}

Status writeIndexFile(const Queue &queue, const Index &index)
{
    unsigned char bytes[INDEX_LENGTH];
    encodeIndex(index, bytes);
    return util::writeAllAt(queue.index.get(), bytes, sizeof bytes, 0);
}

long long waitingIn(const Index &index)
{
    long long depth = 0;
    for (int p = 0; p < PRIORITIES; p++)
        depth += static_cast<long long>(index.next[p] - index.first[p]);
    return depth;
}

} // namespace localqm
