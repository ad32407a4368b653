/*
 * Turns model, member and relationship names into names for tables, columns, indexes and
 * constraints. Most names pass through toDBName, which applies an optional replacer, folds
 * initialisms to title form and then writes snake case, so UserID becomes UserId and then user_id.
 * formatName joins a short prefix, a table and a name, and shortens the result with a hash when it
 * is over the limit. EmbeddedNamer passes each call on to the namer it wraps.
 */
#include "kiln/schema/naming.h"

#include <openssl/evp.h>

#include <array>
#include <utility>
#include <vector>

#include "kiln/utils/text.h"
#include "platform/inflection/inflection.h"

namespace kiln::schema {
namespace {

// Order matters, since the first match in a letter's group wins: UID stands before UI, which would
// otherwise match first. Each entry must start with A to Z, as that letter is the group index, and
// the array size must equal the number of entries, or empty ones would be added.
constexpr std::array<std::string_view, 33> kCommonInitialisms = {
    "API", "ASCII", "CPU", "CSS", "DNS", "EOF", "GUID", "HTML", "HTTP", "HTTPS", "ID",
    "IP",  "JSON",  "LHS", "QPS", "RAM", "RHS", "RPC",  "SLA",  "SMTP", "SSH",   "TLS",
    "TTL", "UID",   "UI",  "UUID", "URI", "URL", "UTF8", "VM",  "XML",  "XSRF",  "XSS"};

// Correct only for ASCII capitals, where adding 32 gives the small letter; callers check IsUpper
// first.
char lowered(char c) { return static_cast<char>(c + 32); }

// "ID" -> "Id", "UTF8" -> "Utf8": the first letter stays, later capitals are lowered.
std::string titleForm(std::string_view initialism) {
  std::string out = utils::ToLower(initialism);
  if (!out.empty()) out[0] = initialism[0];
  return out;
}

struct Initialism {
  std::string_view upper;
  std::string title;
};

// The initialisms grouped by their first capital, each group in table order; built once,
// read-only afterwards.
using InitialismTable = std::array<std::vector<Initialism>, 26>;

const InitialismTable& initialismsByLetter() {
  static const InitialismTable table = [] {
    InitialismTable t;
    for (std::string_view i : kCommonInitialisms) t[static_cast<std::size_t>(i[0] - 'A')].push_back({i, titleForm(i)});
    return t;
  }();
  return table;
}

// The first initialism in table order that starts `rest`, or null.
const Initialism* initialismAt(std::string_view rest) {
  // rest must not be empty. The check also keeps the index computed below within the 26 groups.
  if (!utils::IsUpper(rest[0])) return nullptr;
  for (const Initialism& i : initialismsByLetter()[static_cast<std::size_t>(rest[0] - 'A')]) {
    if (rest.starts_with(i.upper)) return &i;
  }
  return nullptr;
}

// Replaces, left to right, the first initialism in table order that starts at each position.
std::string replaceInitialisms(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (const Initialism* found = initialismAt(name.substr(i))) {
      out += found->title;
      // Skipping the whole initialism stops a shorter one inside it from being matched again.
      // HTTPServer becomes Http plus Server.
      i += found->upper.size();
    } else {
      out += name[i++];
    }
  }
  return out;
}

// Lower snake case: an underscore goes before each capital that starts a new word.
std::string snakeCased(std::string_view value) {
  std::string out;
  out.reserve(value.size() + value.size() / 2);
  // value must not be empty, or this subtraction would wrap around. toDBName returns before
  // calling with an empty name.
  std::size_t last = value.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    char cur = value[i], next = value[i + 1];
    bool prev_upper = i > 0 && utils::IsUpper(value[i - 1]);
    if (!utils::IsUpper(cur)) {
      out += cur;
      continue;
    }
    // A capital inside a run of capitals starts no word, but the last one before a small letter
    // does: in "ABCd" the B is skipped and the C is split off, giving ab_cd.
    const bool in_capitals = prev_upper && (utils::IsUpper(next) || utils::IsDigit(next));
    // A capital next to an existing underscore gets no second one here, so Foo_Bar becomes
    // foo_bar.
    if (!in_capitals && i > 0 && value[i - 1] != '_' && next != '_') {
      out += '_';
    }
    out += lowered(cur);
  }
  char tail = value[last];
  if (utils::IsUpper(tail)) {
    // The last character has no next one to look at, so only the one before it decides: fieldX
    // becomes field_x, AB becomes ab.
    if (value.size() > 1 && !utils::IsUpper(value[last - 1])) out += '_';
    out += lowered(tail);
  } else {
    out += tail;
  }
  return out;
}

std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the top bits 10, so counting the other bytes counts characters.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool isLowerCase(std::string_view name) { return utils::ToLower(name) == name; }

}  // namespace

std::string NamingStrategy::toDBName(std::string_view name) const {
  if (name.empty()) return "";
  if (!NameReplacer) return NoLowerCase ? std::string(name) : snakeCased(replaceInitialisms(name));
  std::string replaced = NameReplacer->Replace(name);
  // If the replacer leaves nothing, the original name is returned as it stands, without snake
  // case.
  if (replaced.empty()) return std::string(name);
  if (NoLowerCase) return replaced;
  return snakeCased(replaceInitialisms(replaced));
}

std::string NamingStrategy::formatName(std::string_view prefix, std::string_view table, std::string_view name) const {
  std::string joined;
  joined.reserve(prefix.size() + table.size() + name.size() + 2);
  joined.append(prefix).append(1, '_').append(table).append(1, '_').append(name);
  // A table name qualified with a dot would otherwise put the dot into the generated name.
  for (char& c : joined) {
    if (c == '.') c = '_';
  }
  std::int64_t limit = IdentifierMaxLength == 0 ? 64 : IdentifierMaxLength;
  if (static_cast<std::int64_t>(codePoints(joined)) <= limit) return joined;
  // Eight places are kept for the hash: with the default 64, a 70-character ASCII name keeps its
  // first 56 characters. Limits of 8 or less keep none, since the subtraction must not go below
  // zero before the cast.
  std::size_t head = limit > 8 ? static_cast<std::size_t>(limit - 8) : 0;
  // The hash covers the full joined name, so long names that share the same beginning still end
  // differently, and the same input gives the same name each time.
  return joined.substr(0, head) + sha1Hex(joined).substr(0, 8);
}

std::string NamingStrategy::TableName(std::string_view name) const {
  std::string db_name = toDBName(name);
  if (SingularTable) return TablePrefix + db_name;
  // The plural is formed after the case conversion and before the prefix is added, so User becomes
  // user and then users, and the prefix stays as configured.
  return TablePrefix + platform::inflection::Plural(db_name);
}

std::string NamingStrategy::JoinTableName(std::string_view join_table) const {
  // A join table name already in lower case is used as given, with only the prefix added and no
  // plural; other names take the normal table route.
  if (!NoLowerCase && isLowerCase(join_table)) return TablePrefix + std::string(join_table);
  return TableName(join_table);
}

std::string NamingStrategy::ColumnName(std::string_view, std::string_view column) const { return toDBName(column); }

std::string NamingStrategy::RelationshipFKName(std::string_view owner_table, std::string_view relationship_name) const {
  return formatName("fk", owner_table, toDBName(relationship_name));
}

std::string NamingStrategy::CheckerName(std::string_view table, std::string_view column) const {
  // Unlike the index and unique names, the column goes in without conversion, so it should already
  // be a database name.
  return formatName("chk", table, column);
}

std::string NamingStrategy::IndexName(std::string_view table, std::string_view column) const {
  return formatName("idx", table, toDBName(column));
}

std::string NamingStrategy::UniqueName(std::string_view table, std::string_view column) const {
  return formatName("uni", table, toDBName(column));
}

std::string EmbeddedNamer::CheckerName(std::string_view table, std::string_view column) const {
  // Wrapped is dereferenced without a check here and in the methods below, so it must be set
  // before any of them is called.
  return Wrapped->CheckerName(table, column);
}
std::string EmbeddedNamer::ColumnName(std::string_view table, std::string_view column) const {
  return Wrapped->ColumnName(table, column);
}
std::string EmbeddedNamer::IndexName(std::string_view table, std::string_view column) const {
  return Wrapped->IndexName(table, column);
}
std::string EmbeddedNamer::JoinTableName(std::string_view join_table) const {
  return Wrapped->JoinTableName(join_table);
}
std::string EmbeddedNamer::RelationshipFKName(std::string_view owner_table, std::string_view relationship_name) const {
  return Wrapped->RelationshipFKName(owner_table, relationship_name);
}
std::string EmbeddedNamer::TableName(std::string_view name) const { return Wrapped->TableName(name); }
std::string EmbeddedNamer::UniqueName(std::string_view table, std::string_view column) const {
  return Wrapped->UniqueName(table, column);
}

}  // namespace kiln::schema
