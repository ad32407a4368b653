/*
 * Orders a mix of table names and models for migration. ReorderModels supplies the parse function
 * and an Ordering does the work in two passes: parseDependence records models and what they depend
 * on under their table names, then insertIntoOrderedList walks those records depth first, so that
 * a dependency comes out before its dependent. With auto_add on, the second pass can itself parse
 * and record further models, so both passes share the same maps and lists. With it off, models
 * keep their input order, less duplicates.
 */
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kiln/kiln.h"
#include "kiln/migrator/migrator.h"
#include "kiln/schema/field.h"
#include "kiln/schema/relationship.h"
#include "kiln/schema/schema.h"
#include "kiln/statement.h"
#include "platform/fmt.h"

namespace kiln::migrator {

namespace {

// The "%#v" form of a model value: the full rendering of a model, else its text.
platform::Arg sharpArg(const Value& value) {
  std::string sharp = value.String();
  if (const auto* ref = value.Capability<schema::ModelRef>()) sharp = ref->SharpString();
  return platform::Arg::Custom(value.String(), value.String(), sharp, value.TypeName());
}

// The working state of one ordering.
class Ordering {
 public:
  using Parse = std::function<std::pair<std::shared_ptr<schema::Schema>, Error>(const Value& model)>;

  Ordering(std::shared_ptr<kiln::DB> db, bool auto_add, Parse parse)
      : db_(std::move(db)), auto_add_(auto_add), parse_(std::move(parse)) {}

  Values Run(const Values& models) {
    Values result;
    for (const Value& model : models) {
      if (model.Holds<std::string>()) {
        // Plain table names skip parsing and land ahead of every model, whatever their position in
        // the input.
        result.push_back(model);
      } else {
        parseDependence(model, true);
      }
    }
    // Models added while placing were placed by the call that added them.
    const std::vector<std::string> names = model_names_;
    for (const std::string& name : names) insertIntoOrderedList(name);
    for (const std::string& name : ordered_) result.push_back(dependencies_.at(name).Model);
    return result;
  }

 private:
  void parseDependence(const Value& model, bool add_to_list) {
    Dependency dep;
    dep.Model = model;
    auto [parsed, err] = parse_(model);
    if (err) {
      db_->Config->Logger->Error(platform::Context::Background(), "failed to parse value %#v, got error %v",
                                 {sharpArg(model), err});
      keepUnparsed(std::move(dep), add_to_list);
      return;
    }
    dep.Schema = parsed;
    schema::Schema* s = parsed.get();
    // A schema is recorded once, so a repeated model is dropped, and models that refer to each
    // other do not recurse forever.
    if (s == nullptr || !parsed_.insert(s).second) return;

    std::set<schema::Schema*> depended;
    std::vector<std::pair<const schema::Relationship*, Value>> join_tables;
    if (!db_->Config->IgnoreRelationshipsWhenMigrating) {
      for (const auto& [name, rel] : s->Relationships.Relations) {
        if (rel->Field && rel->Field->IgnoreMigration) continue;
        // Only an ordering that adds referenced models reads what a model depends on.
        if (auto_add_) addReferencedSchema(*rel, s, dep.Depends);
        // Remembered because the join table loop below must not treat such a model as something
        // this one waits for.
        if (rel->Type == schema::HasOne || rel->Type == schema::HasMany) depended.insert(rel->FieldSchema);
        if (rel->JoinTable && rel->JoinTable->ModelType) {
          join_tables.emplace_back(rel.get(), Value(schema::ModelRef::Fresh(*rel->JoinTable->ModelType)));
        }
      }
    }
    const std::string table = s->Table;
    // Stored before the join tables are handled, because that loop looks the entry up again to
    // extend its Depends.
    dependencies_[table] = std::move(dep);
    if (add_to_list) model_names_.push_back(table);

    for (auto it = join_tables.rbegin(); it != join_tables.rend(); ++it) {
      schema::Schema* field_schema = it->first->FieldSchema;
      // A model that is also a has-one or has-many target of this one is parsed on its own; any
      // other join target becomes a dependency and is placed first.
      if (depended.count(field_schema) > 0) {
        if (field_schema && field_schema->ModelType) {
          parseDependence(Value(schema::ModelRef::Fresh(*field_schema->ModelType)), auto_add_);
        }
      } else if (auto entry = dependencies_.find(table); entry != dependencies_.end()) {
        entry->second.Depends.push_back(field_schema);
      }
      parseDependence(it->second, auto_add_);
    }
  }

  static void addReferencedSchema(const schema::Relationship& rel, schema::Schema* s,
                                  std::vector<schema::Schema*>& depends) {
    std::shared_ptr<schema::Constraint> c = rel.ParseConstraint();
    // Counts only when this schema's own table carries the constraint. If orders refers to users,
    // users is added for orders, but nothing is added for users. A self-reference is left out,
    // since a table cannot precede itself.
    if (c && c->Schema == s && c->ReferenceSchema && c->ReferenceSchema != s) depends.push_back(c->ReferenceSchema);
  }

  // A value that could not be parsed keeps its input position, so that migrating it reports the
  // parse error instead of skipping it.
  void keepUnparsed(Dependency dep, bool add_to_list) {
    // The control character and the running number keep these keys apart from ordinary table names
    // and from each other.
    const std::string key = platform::Sprintf("\x01unparsed %d", static_cast<std::int64_t>(unparsed_++));
    dependencies_[key] = std::move(dep);
    if (add_to_list) model_names_.push_back(key);
  }

  void insertIntoOrderedList(const std::string& name) {
    // Marked before its dependencies are visited, which ends cycles: if a and b depend on each
    // other and a comes first, the inner visit to a returns at once and the order is b, a.
    if (!in_order_.insert(name).second) return;
    if (auto_add_) {
      // A copy, because parseDependence can replace or extend map entries while the loop runs.
      const std::vector<schema::Schema*> depends = dependencies_.at(name).Depends;
      for (schema::Schema* s : depends) {
        if (s == nullptr) continue;
        if (dependencies_.count(s->Table) == 0) {
          if (!s->ModelType) continue;
          parseDependence(Value(schema::ModelRef::Fresh(*s->ModelType)), true);
        }
        // Looked up again because a failed parse files its entry under a generated key, leaving
        // this table name absent.
        if (dependencies_.count(s->Table) > 0) insertIntoOrderedList(s->Table);
      }
    }
    ordered_.push_back(name);
  }

  std::shared_ptr<kiln::DB> db_;
  bool auto_add_;
  Parse parse_;
  std::vector<std::string> model_names_;
  // Keyed by table name, or by a generated key for a value that failed to parse.
  std::map<std::string, Dependency> dependencies_;
  std::set<schema::Schema*> parsed_;
  std::vector<std::string> ordered_;
  std::set<std::string> in_order_;
  int unparsed_ = 0;
};

}  // namespace

Values Migrator::ReorderModels(const Values& models, bool auto_add) {
  // Parsed as every operation on a model parses it, so that the table statements find it parsed.
  auto parse = [this](const Value& model) {
    // Stays null if RunWithValue fails before reaching the callback; parseDependence looks at the
    // error first.
    std::shared_ptr<schema::Schema> parsed;
    Error err = RunWithValue(model, [&](kiln::Statement& stmt) {
      parsed = stmt.Schema;
      return Error();
    });
    return std::make_pair(parsed, err);
  };
  return Ordering(config_.DB, auto_add, parse).Run(models);
}

}  // namespace kiln::migrator
