// AMQP 1.0 sections encoded by Proton, for the tests of the section walk
// and of what get makes of a message.
#ifndef BRENQUIL_TESTS_AMQP_SECTIONS_H
#define BRENQUIL_TESTS_AMQP_SECTIONS_H

#include <proton/codec.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A section of the given code (0x75 data, 0x76 amqp-sequence, 0x77
// amqp-value, ...) around the value that fill puts.
inline std::string section(uint64_t code, const std::function<void(pn_data_t *)> &fill)
{
    pn_data_t *data = pn_data(0);
    pn_data_put_described(data);
    pn_data_enter(data);
    pn_data_put_ulong(data, code);
    fill(data);
    pn_data_exit(data);
    std::vector<char> buffer(1 << 20);
    ssize_t size = pn_data_encode(data, buffer.data(), buffer.size());
    pn_data_free(data);
    return size > 0 ? std::string(buffer.data(), static_cast<size_t>(size)) : std::string();
}

inline std::string binary(uint64_t code, const std::string &bytes)
{
    return section(
        code, [&](pn_data_t *d) { pn_data_put_binary(d, pn_bytes(bytes.size(), bytes.data())); });
}

inline std::string text(uint64_t code, const std::string &bytes)
{
    return section(
        code, [&](pn_data_t *d) { pn_data_put_string(d, pn_bytes(bytes.size(), bytes.data())); });
}

// The same section with its descriptor written as its symbol (such as
// amqp:data:binary), as a sym8, or with wide as a sym32.
inline std::string symbolic(const std::string &name, const std::string &numeric, bool wide = false)
{
    // What follows the numeric descriptor 00 53 CODE is the value.
    std::string descriptor = std::string(1, '\0') + (wide ? '\xb3' : '\xa3');
    if (wide) {
        for (int shift = 24; shift >= 0; shift -= 8)
            descriptor += static_cast<char>(name.size() >> shift);
    } else {
        descriptor += static_cast<char>(name.size());
    }
    return descriptor + name + numeric.substr(3);
}

#endif
