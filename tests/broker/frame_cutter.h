// A relay on the loopback between one AMQP client and a broker that cuts
// both connections, with a reset, where a chosen frame would pass: the
// connection dropped at a known stage of the client's work, whatever the
// timing.  It reads no more of the protocol than the frames' sizes and
// their performatives' codes.
#ifndef BRENQUIL_TESTS_FRAME_CUTTER_H
#define BRENQUIL_TESTS_FRAME_CUTTER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class FrameCutter {
  public:
    enum class Way { FROM_BROKER, TO_BROKER };

    // Passes everything on until the count-th frame going that way whose
    // performative has that code (0x10 open ... 0x18 close, 0x44 the SASL
    // outcome), and cuts instead of passing it.
    FrameCutter(int brokerPort, Way way, uint8_t code, int count = 1);
    ~FrameCutter();
    FrameCutter(const FrameCutter &) = delete;
    FrameCutter &operator=(const FrameCutter &) = delete;

    int port() const { return port_; }
    // Whether the frame came and the connections were cut.
    bool cut() const { return cut_; }

  private:
    void relay();

    int brokerPort_;
    Way way_;
    uint8_t code_;
    int count_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

#endif
