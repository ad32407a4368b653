#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace platform::log {
namespace {

// A memory stream whose bytes are read back once it is closed.
class MemoryFile {
 public:
  MemoryFile() : file_(open_memstream(&buf_, &len_)) {}
  ~MemoryFile() { std::free(buf_); }
  std::FILE* get() const { return file_; }
  // The buffer and length are final once the stream is closed, so the string is built after
  // fclose. Call it once per object.
  std::string Close() {
    std::fclose(file_);
    return std::string(buf_, len_);
  }

 private:
  // Members are initialised in declaration order: buf_ and len_ must stay ahead of file_, or their
  // own initialisers would run after open_memstream had received their addresses.
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* file_;
};

std::string capture(const std::string& prefix, int flags, const std::string& format, const Args& args) {
  MemoryFile mem;
  Logger logger(mem.get(), prefix, flags);
  logger.Printf(format, args);
  return mem.Close();
}

TEST(Logger, EntryHasPrefixHeaderAndOneLineBreak) {
  // The argument itself contains "%d", which must come out as plain text and not be formatted
  // again.
  const std::string out = capture("\r\n", kStdFlags, "failed: %v", {Arg("x%d")});
  EXPECT_TRUE(std::regex_match(out, std::regex("\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} failed: x%d\n"))) << out;
  EXPECT_EQ(capture("", 0, "done\n", {}), "done\n");  // no second line break
}

// The local date and time as the header writes them, by the C library's own formatting, from the
// clock the logger reads (time() reads a coarser clock, which may still show the second before).
std::string localHeader() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const std::time_t now = ts.tv_sec;
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

TEST(Logger, HeaderIsTheLocalDateAndTimeZeroPadded) {
  // The second may change while the entry is written, so a reading from either side of it is
  // accepted.
  const std::string before = localHeader();
  const std::string out = capture("", kStdFlags, "x", {});
  const std::string after = localHeader();
  const std::string header = out.substr(0, before.size());
  EXPECT_TRUE(header == before || header == after) << out;
  EXPECT_EQ(capture("", kTime, "x", {}).size(), std::string("00:00:00 x\n").size());
}

TEST(Logger, NullOutputDiscardsUntilAnOutputIsSet) {
  MemoryFile mem;
  Logger logger(nullptr, "", 0);
  logger.Printf("dropped %d", 1);
  logger.SetOutput(mem.get());
  logger.Printf("kept %d", 2);
  logger.SetOutput(nullptr);
  logger.Printf("dropped %d", 3);
  EXPECT_EQ(mem.Close(), "kept 2\n");
}

}  // namespace
}  // namespace platform::log
