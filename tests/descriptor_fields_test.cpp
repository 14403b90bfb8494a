// The one list of the descriptor's fields against the MQMD it names: every
// byte of version 2 in exactly one field, in layout order, each of its kind.
#include "mqirules/descriptor_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(DescriptorFields, CoverEveryByteOfTheDescriptorOnceInOrder)
{
    size_t next = 0;
    for (const mqirules::DescriptorField &field : mqirules::descriptorFields()) {
        EXPECT_EQ(field.offset, next) << field.name;
        if (field.kind == mqirules::FieldKind::NUMBER) {
            EXPECT_EQ(field.length, sizeof(MQLONG)) << field.name;
        }
        next = field.offset + field.length;
        EXPECT_EQ(mqirules::findDescriptorField(field.name), &field);
    }
    EXPECT_EQ(next, sizeof(MQMD));
    EXPECT_EQ(mqirules::findDescriptorField("DataLength"), nullptr);
}

TEST(DescriptorFields, ReadAndWriteTheFieldTheyName)
{
    MQMD md = {};
    const mqirules::DescriptorField *priority = mqirules::findDescriptorField("Priority");
    ASSERT_NE(priority, nullptr);
    priority->setNumber(&md, 7);
    EXPECT_EQ(md.Priority, 7);
    EXPECT_EQ(priority->number(md), 7);
    const mqirules::DescriptorField *name = mqirules::findDescriptorField("PutApplName");
    ASSERT_NE(name, nullptr);
    memcpy(md.PutApplName, "brenquil", 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(name->in(md)), 8), "brenquil");
    EXPECT_EQ(name->length, sizeof md.PutApplName);
}

} // namespace
