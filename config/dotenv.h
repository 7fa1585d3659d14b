#pragma once
// Reader of `.env` files: one KEY=VALUE per line.
//
// Syntax: blank lines and lines starting with "#" are skipped; a line may
// begin with "export "; white space around the key and before the value is
// dropped. A value in double quotes may span lines and knows the escapes
// \n \r \t \" \\ (any other backslash stays as written); a value in single
// quotes is taken literally and may span lines. An unquoted value ends at
// the end of the line or at a "#" that follows white space, and loses its
// trailing white space. No variable references are expanded. When a key
// appears twice the later value wins, at the place of the first.
//
// Reading never changes the process environment; what to do with the
// entries is the caller's decision.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::config {

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// Parses the text of a `.env` file. A line without "=" or with an empty
// key, or a quote that is never closed, fails with "line N: ..." so that a
// half-read file is never taken for a whole one.
Result<EnvEntries> ParseDotEnv(std::string_view text);

// Reads and parses the file. A file that cannot be opened fails with
// "open <path>: <reason>" (ErrorKind::kNotFound when it does not exist).
Result<EnvEntries> ReadDotEnvFile(const std::string& path);

}  // namespace pontrel::config
