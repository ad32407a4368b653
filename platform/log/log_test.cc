#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace platform::log {
namespace {

std::string capture(const std::string& prefix, int flags, const std::string& format, const Args& args) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* mem = open_memstream(&buf, &len);
  Logger logger(mem, prefix, flags);
  logger.Printf(format, args);
  std::fclose(mem);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST(Logger, EntryHasPrefixHeaderAndOneLineBreak) {
  const std::string out = capture("\r\n", kStdFlags, "failed: %v", {Arg("x%d")});
  EXPECT_TRUE(std::regex_match(out, std::regex("\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} failed: x%d\n"))) << out;
  EXPECT_EQ(capture("", 0, "done\n", {}), "done\n");  // no second line break
}

TEST(Logger, NullOutputDiscards) {
  Logger discard(nullptr, "", kStdFlags);
  discard.Printf("ignored %d", 1);  // must not crash
  SUCCEED();
}

}  // namespace
}  // namespace platform::log
