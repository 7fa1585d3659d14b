#pragma once
// redact_pattern of the "norq" module: rewrites the message texts of a
// vendor-shaped request body with a regular expression.
//
// The body is rebuilt from the script's message view (`input.messages`),
// in the shape its keys show: Anthropic ("system" + "messages"), Gemini
// ("systemInstruction" + "contents", assistant turns as "model") or
// OpenAI-like (a leading system message in "messages"). Other members stay;
// the result is written with keys sorted and numbers in their shortest
// floating-point form. A raw input that is no JSON object (an answer text,
// a chunk) comes back with every match replaced.

#include <span>

#include "platform/base/error.h"
#include "platform/tengo/value.h"

namespace pontrel::scripting {

// The script function: (input, pattern, replacement) to a string.
Result<platform::tengo::Value> RedactPattern(std::span<const platform::tengo::Value> args);

}  // namespace pontrel::scripting
