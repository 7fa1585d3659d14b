#pragma once
// Document: one text with its metadata, as the vector stores store and
// return it.

#include <string>

#include <boost/json/object.hpp>

namespace pontrel::quillet::schema {

struct Document {
  std::string PageContent;
  // Free metadata; each store says which value kinds it keeps.
  boost::json::object Metadata;
  // Set by searches. Higher is closer in every store but Redis, which
  // reports the index's distance (smaller is closer).
  float Score = 0;
};

}  // namespace pontrel::quillet::schema
