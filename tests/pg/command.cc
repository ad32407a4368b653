/*
 * Starts programs for the end-to-end tests, gathers their output, and finds the settings, child
 * processes and ports those tests need. runCommand forks, then drains both pipes until they close
 * and only then reaps the child for its status. The other helpers keep no state between calls.
 */
#include "tests/pg/command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tests::pg {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

std::map<std::string, std::string> serverEnv(const std::string& db_name) {
  // KILN_TEST_HOST must be set, because a string cannot be built from a null pointer; the fixture
  // skips its tests otherwise.
  std::map<std::string, std::string> e = {{"DB_HOST", env("KILN_TEST_HOST")},
                                          {"DB_PORT", env("KILN_TEST_PORT") ? env("KILN_TEST_PORT") : "5432"},
                                          {"DB_NAME", db_name}};
  if (env("KILN_TEST_USER")) e["DB_USER"] = env("KILN_TEST_USER");
  if (env("KILN_TEST_PASSWORD")) e["DB_PASSWORD"] = env("KILN_TEST_PASSWORD");
  return e;
}

std::string doubleQuoted(const std::string& text) {
  std::string out = "\"";
  // For example, a"b comes out as "a""b".
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

Outcome runCommand(const std::string& bin, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  // Everything the child needs is built before the fork: a test may run commands from several
  // threads, and a child that allocated could wait forever on a lock another thread held.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  env_text.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since a later push_back could move the
  // strings they point into.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);  // only 1 and 2 stay open, so a daemon the command starts holds no pipe
    close(err_pipe[1]);
    execve(bin.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // The parent must give up its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome run;
  // Both pipes are watched together, because a child blocked on a full error pipe would never
  // finish the output one.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report only POLLHUP, and the read then returns 0, which retires it; poll
      // ignores the negative descriptor left behind.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // An exit code passes through unchanged, while a child killed by signal 9 gives 137.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

pid_t childNamed(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    // The program name sits in parentheses and may itself contain one, so fields are read after
    // the last. In "412 (postgres) S 97", the scan gets state S and parent 97, and 412 is returned
    // if this process is 97.
    const std::size_t close = line.rfind(')');
    if (line.find("(" + name + ")") == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) return std::stoi(pid);
  }
  return 0;
}

std::string pgBindir() {
  const char* dir = env("PG_BINDIR");
  return dir != nullptr ? dir : "/usr/lib/postgresql/15/bin";
}

std::string pgTool(const std::string& name) { return pgBindir() + "/" + name; }

int bindOnce(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  // With port 0 the kernel chooses during bind, so getsockname is needed to learn the number.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

int freePort(const std::vector<std::string>& hosts) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int port = bindOnce(hosts[0], 0);
    bool all = port != 0;
    // If the first host yields 40001, each other host must bind 40001 too; one refusal starts
    // another attempt with a newly picked port. The list must hold at least one host.
    for (std::size_t i = 1; all && i < hosts.size(); ++i) all = bindOnce(hosts[i], port) == port;
    if (all) return port;
  }
  return 0;
}

}  // namespace tests::pg
