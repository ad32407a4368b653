#pragma once

// The PostgreSQL dialect: connection opening, quoting, "$n" placeholders, rendering for the
// trace, column types, savepoints, error translation and its migrator.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiln/dialect.h"
#include "kiln/kiln.h"
#include "platform/pgclient/pgclient.h"

namespace driver::postgres {

// The longest identifier, in bytes, that PostgreSQL keeps whole; it cuts longer ones (database
// names included) to this length.
inline constexpr std::int64_t kMaxIdentifierLength = 63;

// The dialect's settings; never changed after construction.
struct Config {
  std::string DriverName;  // a pool driver name; empty: the PostgreSQL client directly
  std::string DSN;
  bool WithoutQuotingCheck = false;
  bool PreferSimpleProtocol = false;
  bool WithoutReturning = false;
  std::shared_ptr<kiln::ConnPool> Conn;  // an already opened pool to use instead
};

// An error as the server-error record serializes (fields matched without regard to case).
struct ErrMessage {
  std::string Code;
  std::string Severity;
  std::string Message;
};

class Dialector final : public kiln::Dialector,
                        public kiln::Applier,
                        public kiln::ErrorTranslator,
                        public kiln::SavePointerDialectorInterface,
                        public std::enable_shared_from_this<Dialector> {
 public:
  explicit Dialector(std::shared_ptr<const postgres::Config> config) : config_(std::move(config)) {}
  const postgres::Config& config() const { return *config_; }

  std::string Name() override { return "postgres"; }
  kiln::Error Apply(kiln::Config& config) override;
  kiln::Error Initialize(kiln::DB& db) override;
  std::shared_ptr<kiln::Migrator> Migrator(std::shared_ptr<kiln::DB> db) override;
  kiln::Error Translate(const kiln::Error& err) override;

  void QuoteTo(kiln::clause::Writer& writer, std::string_view name) override;
  void BindVarTo(kiln::clause::Writer& writer, kiln::Statement& stmt, const kiln::Value& value) override;
  std::string Explain(std::string_view sql, const kiln::Values& vars) override;
  std::string DataTypeOf(const kiln::schema::Field& field) override;
  std::shared_ptr<const kiln::clause::Expression> DefaultValueOf(const kiln::schema::Field& field) override;
  kiln::Error SavePoint(kiln::DB& db, std::string_view name) override;
  kiln::Error RollbackTo(kiln::DB& db, std::string_view name) override;

 private:
  std::shared_ptr<const postgres::Config> config_;
};

// A dialect whose configuration has only `dsn` set.
std::shared_ptr<Dialector> Open(std::string_view dsn);
// A dialect with the given configuration.
std::shared_ptr<Dialector> New(postgres::Config config);

// The run-time parameter "timezone" a parsed connection string asks for: the value of "time_zone"
// or "TimeZone", whichever is set first; none when neither is set.
std::optional<std::string> TimeZoneOf(const platform::pgclient::Config& client);

// The schema the session's unqualified tables go to, checked: the first schema its search path
// lists ("$user" apart, which may be absent), existing and usable, and neither a temporary schema
// nor the system one. Otherwise an error that says which schema and why; one catalogue read when
// the path is good.
std::pair<std::string, kiln::Error> TargetSchema(kiln::DB& session);

}  // namespace driver::postgres
