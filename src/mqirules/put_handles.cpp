/*
 * Gives out numbers that stand for a put's additions, and looks them up again for as long as the
 * PutHandle behind them lives. A PutHandle keeps its own copies of the extras and correlation-id,
 * builds pointer structures over them, and enters itself in a map shared by the process under one
 * lock. Its destructor takes the entry out again. additionsProblem checks such a structure before
 * its pointers are followed.
 */
#include "mqirules/put_handles.h"

#include <map>
#include <mutex>

namespace mqirules {

namespace {

std::mutex handlesLock;
std::map<MQHMSG, const BrenquilPutAdditions *> handles;
// Never given out twice, so that a deleted handle stays unknown.
MQHMSG lastHandle = MQHM_NONE;

} // namespace

PutHandle::PutHandle(const MessageExtras &extras, MQLONG correlIdType, const std::string &correlId)
    : extras_(extras), correlId_(correlId)
{
    // The reference matters: the pointers taken below lead into the strings of extras_, which must
    // not change or move while the handle lives.
    for (const Property &property : extras_.properties) {
        BrenquilProperty given{};
        given.type = static_cast<MQLONG>(property.type);
        given.name = property.name.data();
        given.nameLength = property.name.size();
        given.text = property.text.data();
        given.textLength = property.text.size();
        given.integer =
            property.type == PropertyType::BOOLEAN ? (property.boolean ? 1 : 0) : property.integer;
        properties_.push_back(given);
    }
    additions_.correlIdType = correlIdType;
    additions_.correlId = reinterpret_cast<const MQBYTE *>(correlId_.data());
    additions_.correlIdLength = correlId_.size();
    // Taken only after the loop, since push_back may move the array.
    additions_.properties = properties_.data();
    additions_.propertyCount = properties_.size();
    additions_.contentType = extras_.contentType.data();
    additions_.contentTypeLength = extras_.contentType.size();
    // Entered last, so that a lookup finds only finished additions. The lock covers the counter as
    // well as the map.
    std::lock_guard<std::mutex> guard(handlesLock);
    handle_ = ++lastHandle;
    handles[handle_] = &additions_;
}

// The entry goes before the members it points to are destroyed.
PutHandle::~PutHandle()
{
    std::lock_guard<std::mutex> guard(handlesLock);
    handles.erase(handle_);
}

// The lock ends with this call, so the caller must keep the PutHandle alive while it uses the
// result.
const BrenquilPutAdditions *additionsOfHandle(MQHMSG handle)
{
    std::lock_guard<std::mutex> guard(handlesLock);
    auto found = handles.find(handle);
    return found != handles.end() ? found->second : nullptr;
}

std::string additionsProblem(const BrenquilPutAdditions &additions)
{
    // Null pointers with a length are refused first, because extrasOf at the end would read
    // through them.
    if (additions.correlIdType < 0 ||
        (additions.correlId == nullptr && additions.correlIdLength > 0))
        return "a correlation-id of no type";
    if ((additions.properties == nullptr && additions.propertyCount > 0) ||
        (additions.contentType == nullptr && additions.contentTypeLength > 0))
        return "properties that are not there";
    for (size_t i = 0; i < additions.propertyCount; i++) {
        const BrenquilProperty &property = additions.properties[i];
        if ((property.name == nullptr && property.nameLength > 0) ||
            (property.text == nullptr && property.textLength > 0) ||
            property.type < BRENQUIL_PROPERTY_STRING || property.type > BRENQUIL_PROPERTY_BOOLEAN ||
            (property.type == BRENQUIL_PROPERTY_BOOLEAN && property.integer != 0 &&
             property.integer != 1))
            return "a property of no type a put gives";
    }
    return extrasProblem(extrasOf(additions));
}

} // namespace mqirules
