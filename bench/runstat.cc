// runstat: runs a command and appends one line to a file: wall time, user and system CPU
// (microseconds, from the kernel's accounting of the waited-for child, finer than the 10 ms steps
// of time(1)), peak resident set size (KiB) and the exit status (128+signal when killed).
//
//   runstat OUT_FILE COMMAND [ARGUMENTS...]
//
// The command inherits standard input, output and error; runstat exits with its status.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

long long micros(const timeval& tv) { return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec; }

long long nowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT_FILE COMMAND [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "a");
  if (out == nullptr) {
    std::fprintf(stderr, "runstat: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  const long long start = nowMicros();
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "runstat: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    std::fclose(out);
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "runstat: %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  pid_t waited;
  do {
    waited = wait4(child, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  const long long wall = nowMicros() - start;
  if (waited < 0) {
    std::fprintf(stderr, "runstat: wait4: %s\n", std::strerror(errno));
    return 2;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(out, "%lld %lld %lld %ld %d\n", wall, micros(usage.ru_utime), micros(usage.ru_stime), usage.ru_maxrss,
               code);
  std::fclose(out);
  return code;
}
