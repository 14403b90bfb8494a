// Message handles for puts.  This MQI exports no MQCRTMH: brenquil-qm,
// which links the MQI library, makes a put's handle here, and MQPUT finds
// the additions (provider.h) it stands for through MQPMO version 3's
// OriginalMsgHandle.  A handle is a number this process gave out, never
// an address, so that one made up or already deleted is refused (2173)
// rather than followed.
#ifndef BRENQUIL_MQIRULES_PUT_HANDLES_H
#define BRENQUIL_MQIRULES_PUT_HANDLES_H

#include "mqi/mqi.h"
#include "mqirules/properties.h"
#include "mqirules/provider.h"

#include <string>
#include <vector>

namespace mqirules {

// A handle for the extras and a typed correlation-id (correlIdType 0:
// none), alive as long as this is.
class PutHandle {
  public:
    explicit PutHandle(const MessageExtras &extras, MQLONG correlIdType = 0,
                       const std::string &correlId = "");
    ~PutHandle();
    PutHandle(const PutHandle &) = delete;
    PutHandle &operator=(const PutHandle &) = delete;

    MQHMSG handle() const { return handle_; }

  private:
    MessageExtras extras_;
    std::string correlId_;
    std::vector<BrenquilProperty> properties_;
    BrenquilPutAdditions additions_{};
    MQHMSG handle_ = MQHM_NONE;
};

// What a live handle stands for; null for any other.
const BrenquilPutAdditions *additionsOfHandle(MQHMSG handle);

// Why a put may not go with these additions (for any provider), in words;
// empty when it may.
std::string additionsProblem(const BrenquilPutAdditions &additions);

} // namespace mqirules

#endif
