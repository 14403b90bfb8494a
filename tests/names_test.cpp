// Names: validation, fixed fields, and a mapping to file names that no
// name can escape.
#include "localqm/layout.h"
#include "mqirules/names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using mqirules::FieldName;

TEST(Names, ValidNamesAreOneToFortyEightOfTheAllowedCharacters)
{
    EXPECT_TRUE(mqirules::isValidName("A"));
    // The slash, the percent sign and the dot are legal in names, which is why the mapping to file
    // names further down needs escapes at all.
    EXPECT_TRUE(mqirules::isValidName("Az09._/%"));
    EXPECT_TRUE(mqirules::isValidName(std::string(48, 'x')));
    EXPECT_FALSE(mqirules::isValidName(""));
    EXPECT_FALSE(mqirules::isValidName(std::string(49, 'x')));
    // One refused character is enough, wherever it stands. The fourth string is two bytes outside
    // ASCII, so letters are not judged by locale.
    for (const char *bad : {"a b", "a-b", "a*", "\xc3\xa9", "a\nb", "a\\b"})
        EXPECT_FALSE(mqirules::isValidName(bad)) << bad;
}

TEST(Names, FieldEndsAtBlankOrNulAndBlanksMayOnlyPad)
{
    // Every field must be exactly 48 bytes, since the loop passes 48 whatever the string holds: 3
    // + 1 + 16 + 28 in the junk row. The row of 48 N's has no terminator inside the field, so the
    // length alone ends the name.
    struct Case {
        std::string field;
        FieldName kind;
        std::string name;
    } cases[] = {
        {"QM1" + std::string(45, ' '), FieldName::VALID, "QM1"},
        {"QM1" + std::string(45, '\0'), FieldName::VALID, "QM1"},
        {"QM1" + std::string(1, '\0') + "junk after a NUL" + std::string(28, 'x'), FieldName::VALID,
         "QM1"},
        {std::string(48, 'N'), FieldName::VALID, std::string(48, 'N')},
        {std::string(48, ' '), FieldName::EMPTY, ""},
        {std::string(48, '\0'), FieldName::EMPTY, ""},
        {"QM 1" + std::string(44, ' '), FieldName::INVALID, ""},
        {"Q-M" + std::string(45, '\0'), FieldName::INVALID, ""},
    };
    for (const Case &c : cases) {
        std::string name;
        EXPECT_EQ(mqirules::nameFromField(c.field.data(), 48, &name), c.kind) << c.field;
        // After INVALID the output name is not checked, so callers have no promise about it. EMPTY
        // must give an empty name.
        if (c.kind != FieldName::INVALID) {
            EXPECT_EQ(name, c.name);
        }
    }
}

TEST(Names, EncodingNeverLeavesItsFolderAndMapsBackExactly)
{
    const std::string names[] = {
        "..",
        ".",
        "/",
        "%",
        "../../etc/passwd",
        "a/b",
        "%2F",
        "%25",
        "A%2e",
        std::string(48, '.'),
        std::string(48, '/'),
        std::string(48, '%'),
        "Plain_Name09",
    };
    for (const std::string &name : names) {
        std::string encoded = mqirules::encodeName(name);
        EXPECT_EQ(encoded.find('/'), std::string::npos) << name;
        // A first character other than a dot rules out "." and ".." as folder names, and hidden
        // files too.
        EXPECT_NE(encoded[0], '.') << name;
        // At three characters an escape, a name of 48 escaped characters comes to 144, well under
        // the 255 that common file systems allow.
        EXPECT_LE(encoded.size(), 255u);
        std::string decoded;
        EXPECT_TRUE(mqirules::decodeName(encoded, &decoded)) << encoded;
        EXPECT_EQ(decoded, name);
        EXPECT_EQ(registry::managerFolder("/root", name), "/root/" + encoded);
    }
    // Distinct names stay distinct, whatever their case or escapes.
    EXPECT_NE(mqirules::encodeName("a.b"), mqirules::encodeName("a%2Eb"));
    EXPECT_NE(mqirules::encodeName("Q"), mqirules::encodeName("q"));
}

TEST(Names, DecodingRefusesWhatNoNameEncodesTo)
{
    std::string name;
    // Each name has a single encoding, so other spellings are refused: "%41" is a plain A that
    // needs no escape, "%2e" has a lower-case hex digit, and "%20" decodes to a blank, which no
    // valid name holds.
    for (const char *bad : {"", "%41", "%2e", "%2", "%", "%ZZ", "a b", ".hidden", "%20", "%00"})
        EXPECT_FALSE(mqirules::decodeName(bad, &name)) << bad;
}

} // namespace
