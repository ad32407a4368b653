#pragma once

// What the relationship tests share: the fixture, and two models that both files parse.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiln/schema/schema.h"
#include "platform/fmt.h"
#include "testing/schema_fixture.h"

namespace kiln::schema::relationship_test {

class RelationshipTest : public testsupport::SchemaTest {};

// The failure of a relationship member whose keys do not resolve.
inline std::string invalidField(std::string_view model, std::string_view field) {
  return platform::Sprintf("invalid field found for struct %s's field %s: define a valid foreign key for relations "
                           "or implement the Valuer/Scanner interface",
                           model, field);
}

struct Company {
  std::int64_t ID = 0;
  std::string Name;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Company>("Company").Field("ID", &Company::ID).Field("Name", &Company::Name);
    return d;
  }
};

// Company has no "MemberID", so level has fails and level belongs finds Member.CompanyID.
struct Member {
  std::int64_t ID = 0;
  std::optional<std::int64_t> CompanyID;
  std::optional<relationship_test::Company> Company;
  static const Descriptor& Describe() {
    static const Descriptor d = Model<Member>("Member")
                                    .Field("ID", &Member::ID)
                                    .Field("CompanyID", &Member::CompanyID)
                                    .Field("Company", &Member::Company);
    return d;
  }
};

}  // namespace kiln::schema::relationship_test
