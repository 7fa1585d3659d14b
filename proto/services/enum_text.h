#pragma once
// Text form of protocol enumeration values, as log lines show them.

#include <string>

#include <google/protobuf/generated_enum_reflection.h>

namespace pontrel::proto::services {

// The value's declared name, or its decimal digits when the enumeration has
// no name for it. Received enum fields keep numbers that this build does
// not know (an EntityType of 42 stays 42), and generated *_Name() helpers
// give an empty text for those.
std::string EnumText(const google::protobuf::EnumDescriptor& descriptor, int number);

template <typename E>
  requires google::protobuf::is_proto_enum<E>::value
std::string EnumText(E value) {
  return EnumText(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace pontrel::proto::services
