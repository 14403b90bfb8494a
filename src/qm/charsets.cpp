/*
 * Turns a message's bytes into UTF-8 in one pass: textOf looks the CCSID up in CHARSETS, opens an
 * iconv converter under the name found there, converts the whole text in one call, and closes the
 * converter before it judges the result. Nothing is kept between calls. Success writes *utf8 alone
 * and failure *problem alone, so a caller looks at the result first.
 */
#include "qm/charsets.h"

#include "mqirules/limits.h"

#include <cerrno>
#include <iconv.h>
#include <vector>

namespace qm {

namespace {

struct Charset {
    MQLONG ccsid;
    const char *iconvName; // glibc's name for it
};

// Two CCSIDs may share one name: 1252 and 5348 are both read as CP1252.
const Charset CHARSETS[] = {
    {367, "ASCII"},      {437, "CP437"},      {819, "ISO-8859-1"},  {850, "CP850"},
    {912, "ISO-8859-2"}, {915, "ISO-8859-5"}, {923, "ISO-8859-15"}, {1250, "CP1250"},
    {1251, "CP1251"},    {1252, "CP1252"},    {5348, "CP1252"},     {37, "IBM037"},
    {273, "IBM273"},     {277, "IBM277"},     {278, "IBM278"},      {280, "IBM280"},
    {284, "IBM284"},     {285, "IBM285"},     {297, "IBM297"},      {500, "IBM500"},
    {871, "IBM871"},     {1047, "IBM1047"},
};

} // namespace

bool textOf(MQLONG ccsid, const std::string &data, std::string *utf8, std::string *problem)
{
    if (ccsid == MQCCSI_Q_MGR || ccsid == mqirules::UTF8_CCSID) {
        *utf8 = data;
        return true;
    }
    const char *name = nullptr;
    for (const Charset &charset : CHARSETS) {
        if (charset.ccsid == ccsid)
            name = charset.iconvName;
    }
    if (name == nullptr) {
        *problem = "its CodedCharSetId " + std::to_string(ccsid) +
                   " is no character set brenquil-qm converts";
        return false;
    }
    iconv_t converter = iconv_open("UTF-8", name);
    // iconv_open's failure is (iconv_t)-1, with errno set.
    if (converter == reinterpret_cast<iconv_t>(-1)) { // NOLINT(performance-no-int-to-ptr)
        *problem = std::string("this system's iconv cannot convert ") + name;
        return false;
    }
    // A byte becomes at most 4 in UTF-8.
    std::vector<char> out(data.size() * 4 + 4);
    char *in = const_cast<char *>(data.data());
    size_t inLeft = data.size();
    char *at = out.data();
    size_t outLeft = out.size();
    size_t converted = iconv(converter, &in, &inLeft, &at, &outLeft);
    // Saved before iconv_close, which may set errno itself; it tells a bad byte (EILSEQ) from
    // input that ends too early.
    int error = errno;
    iconv_close(converter);
    // inLeft counts the bytes not converted: of 10 bytes with 4 left, the fault is at byte 6,
    // counted from 0.
    if (converted == static_cast<size_t>(-1)) {
        *problem = "its data is not " + std::string(name) + " text (CodedCharSetId " +
                   std::to_string(ccsid) + ") at byte " + std::to_string(data.size() - inLeft) +
                   (error == EILSEQ ? "" : ": cut short");
        return false;
    }
    utf8->assign(out.data(), static_cast<size_t>(at - out.data()));
    return true;
}

} // namespace qm
