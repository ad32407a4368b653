/*
 * Checks noun inflection and title casing against fixed expectations. One table of singular and
 * plural pairs drives the round trip, so a new noun needs just a row there. Separate lists cover
 * words already in the target form, which must come back unchanged, and edge inputs such as the
 * empty string.
 */
#include "platform/inflection/inflection.h"

#include <gtest/gtest.h>

namespace platform::inflection {
namespace {

struct Noun {
  std::string_view singular;
  std::string_view plural;
};

// Each row must hold in both directions.
constexpr Noun kNouns[] = {
    {"role", "roles"},           {"policy", "policies"},         {"company", "companies"},
    {"user", "users"},           {"customer", "customers"},      {"project", "projects"},
    {"activity", "activities"},  {"time_entry", "time_entries"}, {"entity_base", "entity_bases"},
    {"person", "people"},        {"status", "statuses"},         {"category", "categories"},
    {"index", "indices"},        {"box", "boxes"},               {"child", "children"},
    {"sheep", "sheep"},          {"day", "days"},                {"bus", "buses"},
    {"class", "classes"},        {"church", "churches"},         {"dish", "dishes"},
    {"hero", "heroes"},          {"photo", "photos"},            {"knife", "knives"},
    {"analysis", "analyses"},    {"alias", "aliases"},           {"quiz", "quizzes"},
    {"house", "houses"},         {"movie", "movies"},            {"cache", "caches"},
    {"address", "addresses"},    {"shoe", "shoes"},              {"series", "series"},
    {"price", "prices"},         {"sales_person", "sales_people"}, {"TimeEntry", "TimeEntries"},
    {"Person", "People"},        {"STATUS", "STATUSES"},         {"user role", "user roles"},
};

TEST(Inflection, PluralAndSingularInvertEachOther) {
  for (const Noun& n : kNouns) {
    // Both expectations below let the loop go on after a failure, so the trace is what tells which
    // row failed.
    SCOPED_TRACE(n.singular);
    EXPECT_EQ(Plural(n.singular), n.plural);
    EXPECT_EQ(Singular(n.plural), n.singular);
  }
}

TEST(Inflection, InflectedFormsStayPut) {
  for (std::string_view w : {"users", "people", "indices", "statuses", "time_entries"}) EXPECT_EQ(Plural(w), w);
  for (std::string_view w : {"user", "person", "status", "class", "gas", "analysis"}) EXPECT_EQ(Singular(w), w);
  EXPECT_EQ(Plural(""), "");
  // The underscore ends the name, so its last word is empty and there is nothing to inflect.
  EXPECT_EQ(Singular("a_"), "a_");
}

TEST(Inflection, TitleCase) {
  EXPECT_EQ(TitleCase("user"), "User");
  EXPECT_EQ(TitleCase("userID"), "UserID");  // the rest is kept
  // For title casing a blank starts a new word and an underscore does not, although inflection
  // treats "entry" in "time_entry" as a word of its own.
  EXPECT_EQ(TitleCase("user_role name"), "User_role Name");
  EXPECT_EQ(TitleCase("2nd place"), "2nd Place");
  EXPECT_EQ(TitleCase(""), "");
}

}  // namespace
}  // namespace platform::inflection
