#pragma once
// Text clean-up for in-app notifications: e-mail gets the full text, the
// in-app copy a plain summary without markup or mail framing. Pure
// functions; the patterns are compiled once and shared by all threads.

#include <string>
#include <string_view>

namespace pontrel::notifications {

// Removes HTML tags and the common Markdown marks (links keep their text,
// bold, italic and code keep their content; underscores inside words stay).
// A text holding none of '<', '*', '_', '`' and '[' comes back unchanged,
// surrounding white space included; anything else is trimmed. A '<' without
// a closing '>' takes the rest of the text with it.
std::string StripMarkup(std::string_view text);

// Drops a leading subject line, greeting and blank lines, everything from a
// sign-off line on, and "automated message"/"do not reply" lines; collapses
// runs of blank lines and trims.
std::string StripEmailFraming(std::string_view content);

}  // namespace pontrel::notifications
