#pragma once
// The storage module's start-up: its MongoDB driver component records the
// type information of ObjectID and of time values and draws one new object
// identifier, which it discards. Nothing in the gateway uses either.

#include <typeindex>

#include "support/storage/bson.h"

namespace pontrel::support::storage {

struct Module {
  std::type_index tObjectID;
  std::type_index tTime;
};

// Builds the module on the first call (thread-safe) and returns it.
const Module& Init();

}  // namespace pontrel::support::storage
