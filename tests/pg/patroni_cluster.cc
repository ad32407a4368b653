#include "tests/pg/patroni_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace tests::pg {

namespace {

constexpr const char* kPatroni = "/usr/bin/patroni";
constexpr const char* kPatronictl = "/usr/bin/patronictl";
constexpr const char* kEtcd = "/usr/bin/etcd";
// The client library Patroni talks to etcd with.
constexpr const char* kEtcdClient = "/usr/lib/python3/dist-packages/etcd/__init__.py";
constexpr const char* kStoreHost = "127.0.0.1";

using Clock = std::chrono::steady_clock;

// A YAML double-quoted scalar holding `text`.
std::string yamlQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

// A libpq connection parameter value in single quotes.
std::string pqQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return out + "'";
}

std::string tail(const std::string& path, std::size_t lines) {
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// Reaps what has ended among `pids` (children of this process); true when all of them have.
bool reaped(std::vector<pid_t>& pids) {
  for (pid_t& pid : pids) {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) != 0) pid = 0;
  }
  for (pid_t pid : pids) {
    if (pid > 0) return false;
  }
  return true;
}

// The postmaster of the data directory `data`, 0 when none is recorded.
pid_t postmaster(const std::string& data) {
  std::ifstream file(data + "/postmaster.pid");
  pid_t pid = 0;
  return file >> pid ? pid : 0;
}

}  // namespace

const std::vector<std::string>& PatroniCluster::Hosts() {
  static const std::vector<std::string> hosts = {"127.0.0.2", "127.0.0.3"};
  return hosts;
}

std::string PatroniCluster::Missing() {
  for (const std::string& program : {std::string(kPatroni), std::string(kPatronictl), std::string(kEtcd),
                                     pgTool("initdb"), pgTool("pg_basebackup")}) {
    if (access(program.c_str(), X_OK) != 0) return program + " is not installed";
  }
  if (access(kEtcdClient, R_OK) != 0) return std::string(kEtcdClient) + " is not installed";
  if (geteuid() == 0 && getpwnam("postgres") == nullptr) return "the OS user postgres is missing";
  return "";
}

std::string PatroniCluster::Start(std::chrono::seconds bound) {
  user_ = env("KILN_TEST_USER") != nullptr ? env("KILN_TEST_USER") : "kiln_patroni";
  password_ = env("KILN_TEST_PASSWORD") != nullptr ? env("KILN_TEST_PASSWORD") : "patroni test'pw";
  char dir[] = "/tmp/kiln_patroni_XXXXXX";
  if (mkdtemp(dir) == nullptr) return "cannot make a directory under /tmp";
  dir_ = dir;
  if (geteuid() == 0) {
    const passwd* owner = getpwnam("postgres");
    if (owner == nullptr || chown(dir, owner->pw_uid, owner->pw_gid) != 0) {
      return "cannot give " + dir_ + " to postgres";
    }
  }
  pg_port_ = freePort(Hosts());
  api_port_ = freePort(Hosts());
  etcd_port_ = freePort({kStoreHost});
  etcd_peer_port_ = freePort({kStoreHost});
  if (pg_port_ == 0 || api_port_ == 0 || etcd_port_ == 0 || etcd_peer_port_ == 0) return "no free loopback ports";
  if (std::string err = writeConfigs(); !err.empty()) return err;

  const std::string store = "http://" + std::string(kStoreHost) + ":";
  const std::string client = store + std::to_string(etcd_port_), peer = store + std::to_string(etcd_peer_port_);
  groups_.push_back(spawn({kEtcd, "--name", "kiln", "--data-dir", dir_ + "/etcd", "--listen-client-urls", client,
                           "--advertise-client-urls", client, "--listen-peer-urls", peer,
                           "--initial-advertise-peer-urls", peer, "--initial-cluster", "kiln=" + peer},
                          dir_ + "/etcd.log"));
  for (int i = 1; i <= 2; ++i) {
    const std::string node = dir_ + "/node" + std::to_string(i);
    groups_.push_back(spawn({"/usr/bin/python3", kPatroni, node + ".yml"}, node + ".log"));
  }
  for (pid_t pid : groups_) {
    if (pid <= 0) return "cannot start the cluster's processes";
  }
  if (!AwaitSteady(bound)) {
    return "no leader with a streaming replica after " + std::to_string(bound.count()) + " s\n" + Logs();
  }
  return "";
}

std::string PatroniCluster::writeConfigs() {
  for (int i = 1; i <= 2; ++i) {
    const std::string path = dir_ + "/node" + std::to_string(i) + ".yml";
    std::ofstream(path) << nodeConfig(i);
    const std::string sockets = dir_ + "/node" + std::to_string(i) + ".sockets";
    std::filesystem::create_directory(sockets);
    if (geteuid() != 0) continue;
    const passwd* owner = getpwnam("postgres");
    for (const std::string& p : {path, sockets}) {
      if (chown(p.c_str(), owner->pw_uid, owner->pw_gid) != 0) return "cannot give " + p + " to postgres";
    }
    chmod(path.c_str(), 0600);  // it holds the passwords
  }
  return "";
}

// A node's configuration: a short loop and lease so that a switchover takes seconds, a replica that
// asks again for WAL at once (not after 5 s) when it starts before its leader has any, trust on the
// local socket only, passwords (scram) over TCP; the role of the tests is the cluster's superuser.
std::string PatroniCluster::nodeConfig(int index) const {
  const std::string host = Hosts()[index - 1], node = dir_ + "/node" + std::to_string(index);
  std::ostringstream y;
  y << "scope: kiln\nname: node" << index << "\n"
    << "restapi:\n  listen: " << host << ":" << api_port_ << "\n  connect_address: " << host << ":" << api_port_ << "\n"
    << "etcd3:\n  hosts: [\"" << kStoreHost << ":" << etcd_port_ << "\"]\n"
    << "bootstrap:\n  dcs:\n    ttl: 20\n    loop_wait: 1\n    retry_timeout: 5\n"
    << "    postgresql:\n      use_pg_rewind: false\n      parameters:\n        fsync: \"off\"\n"
    << "        wal_retrieve_retry_interval: 200ms\n"
    << "  initdb:\n    - encoding: UTF8\n    - locale: C.UTF-8\n"
    << "  pg_hba:\n    - local all all trust\n    - host all all 127.0.0.0/8 scram-sha-256\n"
    << "    - host replication replicator 127.0.0.0/8 scram-sha-256\n"
    << "postgresql:\n  listen: " << host << ":" << pg_port_ << "\n  connect_address: " << host << ":" << pg_port_
    << "\n  data_dir: " << node << "\n  bin_dir: " << pgBindir() << "\n  pgpass: " << node << ".pgpass\n"
    << "  authentication:\n    superuser:\n      username: " << yamlQuoted(user_)
    << "\n      password: " << yamlQuoted(password_) << "\n    replication:\n      username: replicator\n"
    << "      password: \"replicator pw\"\n"
    << "  parameters:\n    unix_socket_directories: " << yamlQuoted(node + ".sockets") << "\n";
  return y.str();
}

// Starts `argv` in a process group of its own (as postgres when we are root), its output in `log`.
pid_t PatroniCluster::spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string home = "HOME=" + dir_;
  std::vector<char*> envp = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("LANG=C.UTF-8"),
                             home.data(), nullptr};
  const passwd* owner = geteuid() == 0 ? getpwnam("postgres") : nullptr;
  const uid_t uid = owner != nullptr ? owner->pw_uid : 0;
  const gid_t gid = owner != nullptr ? owner->pw_gid : 0;
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out, 1);
    dup2(out, 2);
    close_range(3, ~0U, 0);
    if (owner != nullptr && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    // A test killed before its TearDown still stops the cluster: Patroni stops its PostgreSQL on
    // SIGTERM. Set after the change of user, which clears it.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(126);
    if (chdir("/") != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out);
  return pid;
}

void PatroniCluster::Stop() {
  if (dir_.empty()) return;
  // Patroni stops its PostgreSQL on SIGTERM; the store goes last, as the nodes need it to leave.
  std::vector<pid_t> nodes(groups_.size() > 1 ? groups_.begin() + 1 : groups_.end(), groups_.end());
  for (pid_t pid : nodes) kill(-pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!reaped(nodes) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (pid_t pid : nodes) {
    if (pid > 0) kill(-pid, SIGKILL);
  }
  // A postmaster is in a process group of its own; one that outlived its Patroni ends at once.
  for (int i = 1; i <= 2; ++i) {
    const pid_t pm = postmaster(dir_ + "/node" + std::to_string(i));
    if (alive(pm)) kill(pm, SIGQUIT);
    for (int wait = 0; wait < 100 && alive(pm); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (alive(pm)) kill(pm, SIGKILL);
  }
  std::vector<pid_t> rest = groups_;
  for (pid_t pid : rest) {
    if (pid > 0) kill(-pid, SIGKILL);
  }
  for (pid_t pid : rest) {
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  groups_.clear();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  dir_.clear();
}

std::string PatroniCluster::Dsn(const std::string& host, const std::string& db) const {
  return "host=" + host + " port=" + std::to_string(pg_port_) + " dbname=" + db + " user=" + pqQuoted(user_) +
         " password=" + pqQuoted(password_) + " sslmode=disable connect_timeout=3";
}

// Whether `host` runs PostgreSQL and is (recovery) or is not in recovery; a node in recovery must
// also stream from the other.
bool PatroniCluster::running(const std::string& host, bool recovery) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(Dsn(host, "postgres").c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return false;
  const char* sql = recovery ? "SELECT pg_is_in_recovery() AND EXISTS (SELECT FROM pg_stat_wal_receiver WHERE "
                               "status = 'streaming')"
                             : "SELECT NOT pg_is_in_recovery()";
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql), &PQclear);
  return PQresultStatus(res.get()) == PGRES_TUPLES_OK && PQntuples(res.get()) == 1 &&
         std::string(PQgetvalue(res.get(), 0, 0)) == "t";
}

std::string PatroniCluster::Leader() {
  for (const std::string& host : Hosts()) {
    if (running(host, false)) return host;
  }
  return "";
}

std::string PatroniCluster::Replica() {
  for (const std::string& host : Hosts()) {
    if (running(host, true)) return host;
  }
  return "";
}

// Steady when the servers say so and Patroni agrees: its list shows a running leader and a
// running replica, which a switchover needs as its candidate.
bool PatroniCluster::AwaitSteady(std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    const std::string leader = Leader(), replica = Replica();
    if (!leader.empty() && !replica.empty() && leader != replica) {
      const Outcome list = ctl({"list", "-f", "json"}, std::chrono::seconds(10));
      const bool replica_ok = list.out.find("\"Role\": \"Replica\", \"State\": \"running\"") != std::string::npos ||
                              list.out.find("\"Role\": \"Replica\", \"State\": \"streaming\"") != std::string::npos;
      if (list.status == 0 && replica_ok &&
          list.out.find("\"Role\": \"Leader\", \"State\": \"running\"") != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

Outcome PatroniCluster::ctl(const std::vector<std::string>& args, std::chrono::seconds bound) {
  std::vector<std::string> argv = {std::to_string(bound.count()), kPatronictl, "-c", dir_ + "/node1.yml"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand("/usr/bin/timeout", argv, {{"LANG", "C.UTF-8"}, {"HOME", dir_}});
}

Outcome PatroniCluster::Switchover(std::chrono::seconds bound) {
  const std::string leader = Leader();
  const std::string from = leader == Hosts()[0] ? "node1" : "node2", to = from == "node1" ? "node2" : "node1";
  return ctl({"switchover", "--leader", from, "--candidate", to, "--force"}, bound);
}

std::string PatroniCluster::Logs() const {
  std::string out;
  for (const char* name : {"etcd", "node1", "node2"}) {
    out += std::string("--- ") + name + ".log\n" + tail(dir_ + "/" + name + ".log", 15);
  }
  return out;
}

}  // namespace tests::pg
