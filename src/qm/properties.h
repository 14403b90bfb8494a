// A message's properties and content type (mqirules/properties.h) as
// brenquil-qm takes them on its command line and shows them.
//
// put --property NAME=TEXT gives a string property; NAME:=VALUE an
// integer (-9223372036854775808 to 9223372036854775807, decimal) or a
// boolean (true, false).  JSON shows each property by the type JSON has
// for it: a string as a string, an integer or a float as a number, a
// boolean as true or false, an AMQP null as null, and any other AMQP type
// under its name ({"binary":"0a0b"}, {"timestamp":1766390400120}).
#ifndef BRENQUIL_QM_PROPERTIES_H
#define BRENQUIL_QM_PROPERTIES_H

#include "mqirules/properties.h"

#include <string>

namespace qm {

// *problem says what is wrong with given.
bool parsePropertyOption(const std::string &given, mqirules::Property *property,
                         std::string *problem);

// {"NAME":VALUE,...}
std::string propertiesJson(const std::vector<mqirules::Property> &properties);
// The members a message's extras and subject add to its JSON line (each as
// ,"Name":value): ContentType, Subject and Properties, those it has.
std::string extrasJson(const mqirules::MessageExtras &extras, const std::string &subject = "");

} // namespace qm

#endif
