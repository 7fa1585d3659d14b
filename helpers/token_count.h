#pragma once
// A quick, vendor-neutral guess of how many tokens a text costs, for when a
// vendor reports no usage. Pure and thread-safe.

#include <string_view>

namespace pontrel::helpers {

// Words are the longest runs of Unicode letters and numbers; the estimate
// is the word count times 1.3, truncated, plus one for every character that
// is neither a letter, a number nor white space (each byte that is not
// valid UTF-8 counting as one such character). "hi, you!" gives
// trunc(2 * 1.3) + 2 = 4; "" gives 0.
int EstimateTokenCount(std::string_view text);

}  // namespace pontrel::helpers
