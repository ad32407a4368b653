#pragma once

// English noun inflection for database names. A snake-cased or spaced name inflects its last
// word; the case of the input (all upper, or a leading capital) is kept.

#include <string>
#include <string_view>

namespace platform::inflection {

// The plural of `word`: uncountable nouns unchanged, irregular ones replaced, suffix rules otherwise.
std::string Plural(std::string_view word);

// The singular of `word`; inverts Plural.
std::string Singular(std::string_view word);

// `text` with the first letter of each word capitalised and every other character kept.
std::string TitleCase(std::string_view text);

}  // namespace platform::inflection
