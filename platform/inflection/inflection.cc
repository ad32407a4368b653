/*
 * Turns English nouns into their plural or singular and capitalizes the words of a text. For a
 * compound such as "order_item" only the last word is changed: it is cut off, lowered, looked up
 * in the word lists, passed through the suffix rules, and given its original case again. The rules
 * run from exceptions to the general case and the first match wins, so their order is part of the
 * logic. The lists hold lower-case words, and the rules expect a non-empty lower-case word.
 */
#include "platform/inflection/inflection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace platform::inflection {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// These words are returned unchanged in both directions. The array size has to match the entries:
// with too many the code doesn't compile, with too few the end is filled with empty strings.
constexpr std::array<std::string_view, 31> kUncountable = {
    "advice",   "aircraft", "bison",     "deer",    "equipment", "evidence", "feedback", "fish",
    "furniture", "hardware", "homework", "information", "jeans", "knowledge", "luggage", "metadata",
    "money",    "moose",    "music",     "news",    "offspring", "police",   "research", "rice",
    "salmon",   "series",   "sheep",     "software", "species",  "swine",    "traffic"};

// Singular and plural of the nouns no suffix rule covers.
constexpr std::array<Pair, 39> kIrregular = {{
    {"person", "people"},     {"man", "men"},           {"woman", "women"},       {"child", "children"},
    {"tooth", "teeth"},       {"foot", "feet"},         {"goose", "geese"},       {"mouse", "mice"},
    {"louse", "lice"},        {"ox", "oxen"},           {"quiz", "quizzes"},      {"datum", "data"},
    {"medium", "media"},      {"criterion", "criteria"}, {"phenomenon", "phenomena"}, {"octopus", "octopi"},
    {"cactus", "cacti"},      {"fungus", "fungi"},      {"radius", "radii"},      {"alumnus", "alumni"},
    {"stimulus", "stimuli"},  {"knife", "knives"},      {"wife", "wives"},        {"life", "lives"},
    {"half", "halves"},       {"wolf", "wolves"},       {"shelf", "shelves"},     {"elf", "elves"},
    {"leaf", "leaves"},       {"thief", "thieves"},     {"loaf", "loaves"},       {"calf", "calves"},
    {"self", "selves"},       {"scarf", "scarves"},     {"axis", "axes"},         {"matrix", "matrices"},
    {"vertex", "vertices"},   {"index", "indices"},     {"appendix", "appendices"},
}};

// Singular nouns ending in "s" that take "es".
constexpr std::array<std::string_view, 6> kSingularS = {"alias", "atlas", "bias", "canvas", "gas", "lens"};
// Nouns in "sis" whose plural ends in "ses".
constexpr std::array<std::string_view, 11> kSis = {"analysis",    "crisis",    "diagnosis", "emphasis",
                                                   "hypothesis",  "oasis",     "parenthesis", "prognosis",
                                                   "synopsis",    "synthesis", "thesis"};
// Nouns in "o" whose plural ends in "oes".
constexpr std::array<std::string_view, 8> kOes = {"buffalo", "echo",    "hero", "potato",
                                                  "tomato",  "torpedo", "veto", "volcano"};
// Nouns in "ie" and "che" whose plural only adds "s".
constexpr std::array<std::string_view, 16> kPlainS = {
    "ache",   "avalanche", "brownie", "cache",  "calorie", "cliche", "cookie", "headache",
    "movie",  "moustache", "niche",   "psyche", "rookie",  "selfie", "zombie", "goalie"};

// An exact comparison, so the word has to be in small letters already.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool endsWith(std::string_view word, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap around for a word shorter than
  // the suffix.
  return word.size() >= suffix.size() && word.substr(word.size() - suffix.size()) == suffix;
}

// These three know only ASCII letters. isVowel also expects a small letter.
bool isVowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

std::string lowered(std::string_view word) {
  std::string out(word);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes from 0x80 up can be as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where the last word starts: after the last separator, or at the last capital after a small letter.
std::size_t lastWordStart(std::string_view text) {
  // Scans from the end: "userID" stops at the 'I' after the 'r' and returns 4. "HTTPServer" has no
  // capital after a small letter except none at all, so it counts as one word. A trailing
  // separator returns the full length, which leaves an empty last word.
  for (std::size_t i = text.size(); i > 0; --i) {
    char c = text[i - 1];
    if (c == '_' || c == ' ' || c == '-') return i;
    if (isUpper(c) && i >= 2 && isLower(text[i - 2])) return i - 1;
  }
  return 0;
}

// `result` (small letters) in the case of `original`: all capitals, or the original's shared prefix.
std::string recased(std::string result, std::string_view original) {
  bool has_letter = std::any_of(original.begin(), original.end(), [](char c) { return isUpper(c); });
  bool has_lower = std::any_of(original.begin(), original.end(), [](char c) { return isLower(c); });
  // A single capital is not taken as all capitals, so the plural of "X" is "Xes" and not "XES".
  if (has_letter && !has_lower && original.size() > 1) {
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
  }
  // Copies the case letter by letter until the words differ: "Person" and "people" share "pe",
  // which gives "People".
  for (std::size_t i = 0; i < result.size() && i < original.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(original[i])) != result[i]) break;
    result[i] = original[i];
  }
  return result;
}

std::string pluralOf(const std::string& w) {
  for (const Pair& p : kIrregular) {
    // Comparing with both forms leaves a word that is already plural as it is: "people" stays
    // "people".
    if (w == p.first || w == p.second) return std::string(p.second);
  }
  std::size_t n = w.size();
  // Has to precede the "is" rule, which would turn "analysis" into "analysises" instead of
  // "analyses".
  if (contains(kSis, w)) return w.substr(0, n - 2) + "es";
  // These endings take "es" although some of them end in "s", so they are tested before the rule
  // that takes a final "s" for a plural: "status" gives "statuses".
  if (endsWith(w, "ss") || endsWith(w, "us") || endsWith(w, "is") || endsWith(w, "sh") || endsWith(w, "ch") ||
      endsWith(w, "x") || endsWith(w, "z") || contains(kSingularS, w)) {
    return w + "es";
  }
  if (endsWith(w, "s")) return w;  // already plural
  // "city" gives "cities" but "day" gives "days". The "quy" test is there because the 'u' of
  // "soliloquy" counts as a vowel.
  if (n >= 2 && w[n - 1] == 'y' && (!isVowel(w[n - 2]) || endsWith(w, "quy"))) return w.substr(0, n - 1) + "ies";
  if (contains(kOes, w)) return w + "es";
  return w + "s";
}

std::string singularOf(const std::string& w) {
  for (const Pair& p : kIrregular) {
    // A word that is already singular also matches here, which protects "axis" and "radius" from
    // the rules below.
    if (w == p.second || w == p.first) return std::string(p.first);
  }
  std::size_t n = w.size();
  // The word without its last k letters; k must not exceed its length, which the suffix tests
  // before each longer cut ensure.
  auto drop = [&](std::size_t k) { return w.substr(0, n - k); };
  // Without this, "lens" would lose its "s" in the last rule.
  if (contains(kSingularS, w)) return w;
  if (endsWith(w, "ies")) {
    // Four-letter words and listed ones lose only the "s", as in "pies" and "movies"; the rest get
    // a "y", as in "cities" to "city".
    if (n == 4 || contains(kPlainS, drop(1))) return drop(1);
    return drop(3) + "y";
  }
  // Has to come before the "ches" rule, which would cut "caches" to "cach".
  if (contains(kPlainS, drop(1))) return drop(1);
  if (endsWith(w, "sses") || endsWith(w, "shes") || endsWith(w, "ches") || endsWith(w, "xes") ||
      endsWith(w, "zzes")) {
    return drop(2);
  }
  // "houses" and "causes" keep their "e"; the next rule would make "hous" of the first.
  if (endsWith(w, "ouses") || endsWith(w, "auses")) return drop(1);
  // The counterpart of adding "es": "statuses" gives "status" and "gases" gives "gas".
  if (endsWith(w, "uses") || (endsWith(w, "es") && contains(kSingularS, drop(2)))) return drop(2);
  // "analyses" becomes "analy" plus "sis", which is listed. "databases" would become "databasis",
  // which is not, so it falls through and only loses its "s".
  if (endsWith(w, "ses") && contains(kSis, drop(3) + "sis")) return drop(3) + "sis";
  // "potatoes" gives "potato" because that is listed, while "shoes" gives "shoe".
  if (endsWith(w, "oes")) return contains(kOes, drop(2)) ? drop(2) : drop(1);
  // The excluded endings belong to singular words, so "class" and "status" come back unchanged.
  if (endsWith(w, "s") && !endsWith(w, "ss") && !endsWith(w, "us") && !endsWith(w, "is")) return drop(1);
  return w;
}

// Applies `rule` to the last word of `text`, leaving uncountable nouns alone.
template <class Rule>
std::string inflectLastWord(std::string_view text, Rule rule) {
  std::size_t start = lastWordStart(text);
  std::string_view word = text.substr(start);
  std::string lower = lowered(word);
  // The word is empty for an empty text or one that ends in a separator; returning here keeps the
  // rules from getting an empty string.
  if (lower.empty() || contains(kUncountable, lower)) return std::string(text);
  // Everything before the last word is kept as it was; only the new word is fitted to the old
  // one's case.
  return std::string(text.substr(0, start)) + recased(rule(lower), word);
}

// The apostrophe keeps "don't" one word, so its "t" stays small. Bytes from 0x80 up count as
// letters, so a small letter after an accented one isn't taken for the start of a word.
bool isWordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '\'' || c >= 0x80; }

}  // namespace

std::string Plural(std::string_view word) { return inflectLastWord(word, pluralOf); }

std::string Singular(std::string_view word) { return inflectLastWord(word, singularOf); }

std::string TitleCase(std::string_view text) {
  std::string out(text);
  bool in_word = false;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // Only the first letter of a word is changed and the others keep their case. A hyphen or space
    // starts a new word but an underscore doesn't: "big-red foo_bar" gives "Big-Red Foo_bar".
    if (!in_word && isLower(c)) c = static_cast<char>(std::toupper(u));
    in_word = isWordChar(u);
  }
  return out;
}

}  // namespace platform::inflection
