/*
 * Builds a schema's indexes from the tags of its fields. Indexes walks the fields in order, has
 * parseFieldIndexes turn each tag into one-field entries, and merges entries of the same name into
 * one multi-column index. The finished map is kept in parsedIndexes under indexesMu and shared by
 * later calls, while a failed parse leaves its error in the schema's err and is not kept.
 * ParseIndexes and LookIndex both go through Indexes and hand out copies.
 */
#include "kiln/schema/index.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string_view>

#include "kiln/schema/field.h"
#include "kiln/schema/schema.h"
#include "kiln/schema/settings.h"
#include "kiln/utils/text.h"
#include "platform/fmt.h"

namespace kiln::schema {
namespace {

// Used when PRIORITY is absent or unreadable. IndexOption in index.h starts with the same 10, so
// the two should change together.
constexpr std::int64_t kDefaultPriority = 10;

// A whole decimal integer with an optional sign, or `fallback`.
std::int64_t decimalOr(std::string_view text, std::int64_t fallback) {
  // from_chars accepts a minus sign but not a plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end with the end of the text refuses trailing characters: "12x" gives the fallback,
  // not 12.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

// The name part and the option list of an "index"/"uniqueindex" value.
struct IndexValue {
  std::string name;
  TagSettings options;
};

// Only the first comma separates the name: "idx_ab,priority:2" gives idx_ab and one option. A
// leading comma, as in ",composite:pair", leaves the name empty, which makes the caller generate
// one.
IndexValue splitIndexValue(std::string_view value) {
  std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) return {std::string(value), {}};
  return {std::string(value.substr(0, comma)), ParseTagSetting(value.substr(comma + 1), ',')};
}

// The generated name of an index without a name part; an error for an empty composite option.
std::pair<std::string, platform::Error> generatedIndexName(const Field& field, const TagSettings& options) {
  std::string sub_name = field.Name;
  if (auto it = options.find("COMPOSITE"); it != options.end()) {
    // A bare "composite" is stored with its own key as the value, so it counts as empty just like
    // "composite:".
    if (it->second.empty() || it->second == "COMPOSITE") {
      return {"", platform::Errorf("The composite tag of %s.%s cannot be empty", field.Schema->Name, field.Name)};
    }
    // Fields that share a composite value get the same generated name, and that is what makes
    // merge join them into one index.
    sub_name = it->second;
  }
  return {field.Schema->namer->IndexName(field.Schema->Table, sub_name), {}};
}

Index makeIndex(const std::shared_ptr<Field>& field, const std::string& key, std::string name,
                const TagSettings& options) {
  Index index;
  index.Name = std::move(name);
  // The UNIQUEINDEX key or a non-empty UNIQUE option takes precedence over CLASS.
  index.Class = key == "UNIQUEINDEX" || !setting(options, "UNIQUE").empty() ? "UNIQUE" : setting(options, "CLASS");
  index.Type = setting(options, "TYPE");
  index.Where = setting(options, "WHERE");
  index.Comment = setting(options, "COMMENT");
  index.Option = setting(options, "OPTION");
  IndexOption option;
  option.Field = field;
  option.Expression = setting(options, "EXPRESSION");
  option.Sort = setting(options, "SORT");
  option.Collate = setting(options, "COLLATE");
  option.Length = decimalOr(setting(options, "LENGTH"), 0);
  option.priority = decimalOr(setting(options, "PRIORITY"), kDefaultPriority);
  index.Fields.push_back(std::move(option));
  return index;
}

void keepFirst(std::string& kept, const std::string& next) {
  if (kept.empty()) kept = next;
}

// The first entry of a name creates the map element. Later ones add their field and fill only the
// settings still empty, so on a conflict the earlier field wins.
void merge(std::map<std::string, Index>& indexes, Index index) {
  Index& merged = indexes[index.Name];
  merged.Name = index.Name;
  keepFirst(merged.Class, index.Class);
  keepFirst(merged.Type, index.Type);
  keepFirst(merged.Where, index.Where);
  keepFirst(merged.Comment, index.Comment);
  keepFirst(merged.Option, index.Option);
  merged.Fields.insert(merged.Fields.end(), index.Fields.begin(), index.Fields.end());
  // The sort must be stable so that equal priorities keep field order. Priorities 2 on A and 1 on
  // B give B, A.
  std::stable_sort(merged.Fields.begin(), merged.Fields.end(),
                   [](const IndexOption& a, const IndexOption& b) { return a.priority < b.priority; });
}

}  // namespace

std::pair<std::vector<Index>, platform::Error> parseFieldIndexes(const std::shared_ptr<Field>& field) {
  std::vector<Index> indexes;
  // The raw tag is split again because one field may declare several indexes, and a settings map
  // holds a single value per key.
  for (std::string_view element : utils::Split(field->Tag, ';')) {
    if (element.empty()) continue;
    const std::size_t colon = element.find(':');
    std::string key = utils::UpperTrimmed(element.substr(0, colon));
    if (key != "INDEX" && key != "UNIQUEINDEX") continue;
    IndexValue value = splitIndexValue(colon == std::string_view::npos ? "" : element.substr(colon + 1));
    if (value.name.empty()) {
      auto [name, err] = generatedIndexName(*field, value.options);
      if (err) return {std::move(indexes), err};
      value.name = std::move(name);
    }
    indexes.push_back(makeIndex(field, key, std::move(value.name), value.options));
  }
  return {std::move(indexes), {}};
}

std::shared_ptr<const std::map<std::string, Index>> Schema::Indexes() {
  // The lock covers the whole parse, so callers arriving together wait for one result instead of
  // each building their own.
  std::lock_guard lock(indexesMu);
  if (parsedIndexes) return parsedIndexes;
  auto indexes = std::make_shared<std::map<std::string, Index>>();
  platform::Error parse_err;
  for (const std::shared_ptr<Field>& field : Fields) {
    // A setting with an empty value, as in "index:", is skipped here and declares nothing.
    if (setting(field->TagSettings, "INDEX").empty() && setting(field->TagSettings, "UNIQUEINDEX").empty()) continue;
    auto [field_indexes, field_err] = parseFieldIndexes(field);
    if (field_err) {
      err = field_err;
      parse_err = field_err;
      // Stopping before the merge drops the failing field's own entries but keeps those of earlier
      // fields.
      break;
    }
    for (Index& index : field_indexes) merge(*indexes, std::move(index));
  }
  // This has to wait until all merging is done, since a later field may still join a unique index
  // and make it more than a single-column one.
  for (auto& [name, index] : *indexes) {
    if (index.Class == "UNIQUE" && index.Fields.size() == 1) index.Fields[0].Field->UniqueIndex = name;
  }
  if (!parse_err) parsedIndexes = indexes;
  return indexes;
}

std::map<std::string, Index> Schema::ParseIndexes() { return *Indexes(); }

// Goes through the indexes in name order and returns a copy of the first whose own name or one of
// whose field names matches, or null if there is none.
std::shared_ptr<Index> Schema::LookIndex(std::string_view name) {
  for (const auto& [index_name, index] : *Indexes()) {
    if (index.Name == name) return std::make_shared<Index>(index);
    for (const IndexOption& option : index.Fields) {
      if (option.Field->Name == name) return std::make_shared<Index>(index);
    }
  }
  return nullptr;
}

}  // namespace kiln::schema
