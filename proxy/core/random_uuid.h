#pragma once
// Random (version 4) UUIDs for the IDs of OpenAI-shaped answers.

#include <string>

namespace pontrel::proxy::core {

// 36 characters, lower-case hex with four dashes
// ("8-4-4-4-12"), from the system's secure random source. Ends the process
// when that source fails: an answer must never carry a guessable ID.
std::string NewRandomUUID();

}  // namespace pontrel::proxy::core
