/*
 * Checks what Open does around its options: the order of Apply and AfterInitialize, which error
 * the caller gets, when a handle comes back and which defaults are filled in. The noting helpers
 * append their calls to a vector owned by the test, which is then compared with the expected
 * sequence. TestDialect leaves the handle without a pool, so there is nothing to ping and opening
 * needs no database.
 */
#include "kiln/kiln.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kiln/schema/naming.h"
#include "testing/capture.h"
#include "testing/dialect.h"

namespace kiln {
namespace {

using testing::CaptureLogger;
using testing::CaptureWriter;
using testing::TestDialect;

// An option that notes its calls in a shared log and fails where it is told to.
class NotingOption : public Option {
 public:
  // The log is held by reference, so the vector must outlive the option; the tests declare it
  // first.
  NotingOption(std::string name, std::vector<std::string>& log, bool fail_apply = false, bool fail_after = false)
      : name_(std::move(name)), log_(log), fail_apply_(fail_apply), fail_after_(fail_after) {}

  platform::Error Apply(kiln::Config&) override {
    log_.push_back("apply " + name_);
    return fail_apply_ ? platform::Error::New(name_ + " apply failed") : platform::Error();
  }
  platform::Error AfterInitialize(DB* db) override {
    // The suffix records a null `db`, so the log shows that Open stopped before creating the
    // handle.
    log_.push_back("after " + name_ + (db ? "" : " without handle"));
    return fail_after_ ? platform::Error::New(name_ + " after failed") : platform::Error();
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool fail_apply_;
  bool fail_after_;
};

// A configuration option that notes itself, so that its place in the order shows.
class NotingConfig : public Config {
 public:
  explicit NotingConfig(std::vector<std::string>& log) : log_(log) {}
  platform::Error Apply(kiln::Config& config) override {
    log_.push_back("apply config");
    // The copying must still happen, or the logger set on this option would not reach the handle's
    // configuration.
    return Config::Apply(config);
  }

 private:
  std::vector<std::string>& log_;
};

class NotingPlugin : public Plugin {
 public:
  NotingPlugin(std::string name, std::vector<std::string>& log, bool fail)
      : name_(std::move(name)), log_(log), fail_(fail) {}
  std::string Name() const override { return name_; }
  platform::Error Initialize(DB&) override {
    // Noted before the result is decided, so a failing plugin shows in the log too.
    log_.push_back("plugin " + name_);
    return fail_ ? platform::Error::New(name_ + " failed") : platform::Error();
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool fail_;
};

// A dialect whose own Apply fails.
class RefusingDialect : public TestDialect, public Applier {
 public:
  // Open casts the dialect to Applier, so this override runs only because the class inherits that
  // interface as well.
  platform::Error Apply(kiln::Config&) override { return platform::Error::New("dialect refuses"); }
};

int countContaining(const std::vector<std::string>& entries, std::string_view text) {
  return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                        [&](const std::string& e) { return e.find(text) != std::string::npos; }));
}

TEST(Open, ConfigurationsApplyFirstAndAfterInitializeRunsLastArmedFirst) {
  struct Case {
    std::string name;
    bool fail_apply_b;
    bool fail_after_a;
    bool want_handle;
    std::string want_error;
    std::vector<std::string> want_log;
  };
  const Case cases[] = {
      {"all succeed", false, false, true, "",
       {"apply config", "apply a", "apply b", "after b", "after a"}},
      // The failing option is not armed; those armed before it still run, without a handle.
      {"an Apply fails", true, false, false, "b apply failed",
       {"apply config", "apply a", "apply b", "after a without handle"}},
      // An AfterInitialize error replaces the result, and the handle is still returned.
      {"an AfterInitialize fails", false, true, true, "a after failed",
       {"apply config", "apply a", "apply b", "after b", "after a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    auto writer = std::make_shared<CaptureWriter>();
    auto config = std::make_shared<NotingConfig>(log);
    config->Logger = CaptureLogger(writer);
    // Given as a, config, null, b. The partition moves config to the front and the null is
    // skipped, so Apply runs on config, a, b. AfterInitialize then runs on b, a, config, the last
    // without an entry, since NotingConfig notes Apply alone.
    std::vector<std::shared_ptr<Option>> options = {
        std::make_shared<NotingOption>("a", log, false, c.fail_after_a),
        config,
        nullptr,
        std::make_shared<NotingOption>("b", log, c.fail_apply_b, false),
    };
    auto [db, err] = Open(std::make_shared<TestDialect>(), options);
    EXPECT_EQ(db != nullptr, c.want_handle);
    EXPECT_EQ(err.Message(), c.want_error);
    EXPECT_EQ(log, c.want_log);
    // Only an error of the opening itself is logged.
    EXPECT_EQ(countContaining(writer->entries, "failed to initialize database"), 0);
  }
}

TEST(Open, DialectApplyFailureGivesNoHandle) {
  std::vector<std::string> log;
  // Options apply before the dialect, so "a" is already armed when the dialect refuses and still
  // gets its AfterInitialize, with a null handle.
  auto [db, err] = Open(std::make_shared<RefusingDialect>(), {std::make_shared<NotingOption>("a", log)});
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(err.Message(), "dialect refuses");
  EXPECT_EQ(log, (std::vector<std::string>{"apply a", "after a without handle"}));
}

TEST(Open, PluginsInitialiseAfterOpenAndTheFirstErrorStands) {
  std::vector<std::string> log;
  auto config = std::make_shared<Config>();
  config->Logger = CaptureLogger(std::make_shared<CaptureWriter>());
  // Both plugins are set to fail, so a loop that went on past "a" would show as a "plugin b"
  // entry.
  config->Plugins["a"] = std::make_shared<NotingPlugin>("a", log, true);
  config->Plugins["b"] = std::make_shared<NotingPlugin>("b", log, true);
  auto [db, err] = Open(std::make_shared<TestDialect>(), {config});
  // Plugins run once the handle is complete, so it comes back along with their error.
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(err.Message(), "a failed");
  EXPECT_EQ(log, std::vector<std::string>{"plugin a"});
}

TEST(Open, DefaultsFillWhatNoOptionSet) {
  auto [db, err] = Open(std::make_shared<TestDialect>());
  ASSERT_FALSE(err) << err.Message();
  // NamingStrategy is held through its base type Namer; the cast proves which default was
  // installed and makes its length readable.
  const auto* naming = dynamic_cast<const schema::NamingStrategy*>(db->Config->NamingStrategy.get());
  ASSERT_NE(naming, nullptr);
  EXPECT_EQ(naming->IdentifierMaxLength, 64);
  // This compares pointers: the default logger is one shared object, not a new one for the handle.
  EXPECT_EQ(db->Config->Logger, logger::Default());
  EXPECT_TRUE(db->Config->NowFunc);
  EXPECT_TRUE(db->Config->cacheStore);
  EXPECT_EQ(db->clone, Clone::kNewStatement);
  ASSERT_TRUE(db->Statement);
  // Session relies on this back pointer to find the handle it must keep alive while sharing the
  // statement.
  EXPECT_EQ(db->Statement->DB, db.get());
  // No pool: DB() says so.
  EXPECT_TRUE(db->SqlDB().second.Is(ErrInvalidDB));
}

}  // namespace
}  // namespace kiln
