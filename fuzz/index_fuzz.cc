// Index, unique and check declarations in field settings: a model of three text fields and an
// integer whose settings are the input's lines, parsed into a schema and then into its indexes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/pieces.h"
#include "kiln/schema/descriptor.h"
#include "kiln/schema/index.h"
#include "kiln/schema/naming.h"
#include "kiln/schema/schema.h"

namespace {

struct Row {
  std::int64_t ID = 0;
  std::string A;
  std::string B;
  std::string C;
  std::int64_t Age = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiln::schema;
  std::vector<std::string> tags = fuzz::Pieces(fuzz::Text(data, size), '\n', 4);
  tags.resize(4);
  const Descriptor model = Model<Row>("User")
                               .Field("ID", &Row::ID)
                               .Field("A", &Row::A, tags[0])
                               .Field("B", &Row::B, tags[1])
                               .Field("C", &Row::C, tags[2])
                               .Field("Age", &Row::Age, tags[3]);
  auto namer = std::make_shared<NamingStrategy>();
  namer->IdentifierMaxLength = 63;
  auto [schema, err] = Parse(kiln::Value(ModelRef::Fresh(model)), std::make_shared<CacheStore>(), namer);
  if (err) return 0;
  for (const auto& [name, index] : schema->ParseIndexes()) {
    fuzz::Check(name == index.Name);
    fuzz::Check(!index.Fields.empty());
    for (const IndexOption& option : index.Fields) fuzz::Check(option.Field != nullptr);
  }
  for (const auto& [name, unique] : schema->ParseUniqueConstraints()) (void)unique.Build();
  for (const auto& [name, check] : schema->ParseCheckConstraints()) (void)check.Build();
  return 0;
}
