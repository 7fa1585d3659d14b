/*
 * Keeps the start-up record in a function-local static, so that the builder and its discarded
 * identifier run once.
 */
#include "support/storage/storage.h"

#include "support/storage/object_id.h"

namespace pontrel::support::storage {

const Module& Init() {
  static const Module module = [] {
    (void)NewBsonObjectId();
    return Module{typeid(ObjectID), typeid(platform::time::Time)};
  }();
  return module;
}

}  // namespace pontrel::support::storage
