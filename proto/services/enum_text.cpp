/*
 * Turns an enum number into its declared name by way of the protobuf descriptor, or into decimal
 * digits when the lookup finds nothing.
 */
#include "proto/services/enum_text.h"

#include <google/protobuf/descriptor.h>

namespace pontrel::proto::services {

std::string EnumText(const google::protobuf::EnumDescriptor& descriptor, int number) {
  if (const google::protobuf::EnumValueDescriptor* value = descriptor.FindValueByNumber(number)) {
    return value->name();
  }
  return std::to_string(number);
}

}  // namespace pontrel::proto::services
