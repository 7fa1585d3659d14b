#pragma once
// Answer: what one call of a tool's operation gave back, as the tool client
// read it from the operation's answer.
//
// The three kinds matter to the callers: the tool endpoints write a text
// that looks like JSON unchanged, encode other texts as JSON strings, and
// raw bytes as a JSON string of their standard base64 form.

#include <string>

#include <boost/json/value.hpp>

namespace pontrel::universalclient {

struct Answer {
  enum class Kind {
    kValue,  // a decoded JSON or XML answer: `value`
    kText,   // a text answer (or one without a declared schema): `data`
    kBytes,  // any other content type: `data`, the body as it came
  };
  Kind kind = Kind::kText;
  boost::json::value value;
  std::string data;

  static Answer Value(boost::json::value v) {
    Answer a;
    a.kind = Kind::kValue;
    a.value = std::move(v);
    return a;
  }
  static Answer Text(std::string s) {
    Answer a;
    a.kind = Kind::kText;
    a.data = std::move(s);
    return a;
  }
  static Answer Bytes(std::string s) {
    Answer a;
    a.kind = Kind::kBytes;
    a.data = std::move(s);
    return a;
  }
};

}  // namespace pontrel::universalclient
