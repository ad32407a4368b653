// A replicated PostgreSQL 15 cluster under the failover manager Patroni, for the end-to-end tests:
// a one-node etcd as its consensus store on 127.0.0.1, and two nodes on 127.0.0.2 and 127.0.0.3,
// each with PostgreSQL on the same port and Patroni's REST API on a port of its own address. All of
// it lives in a fresh directory under /tmp and runs as the OS user postgres when the test is root.
// The store is an etcd of its own rather than Patroni's built-in Raft: with two nodes Raft's majority
// is both of them, so the store would share the fate of the nodes it arbitrates, and its Debian
// build (pysyncobj 0.3.11) left one member spinning without ever electing a leader here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/pg/command.h"

namespace tests::pg {

class PatroniCluster {
 public:
  // The two nodes' addresses, in the order of their names node1 and node2.
  static const std::vector<std::string>& Hosts();

  // What is missing for a cluster here (a program, the OS user), or empty when nothing is.
  static std::string Missing();

  PatroniCluster() = default;
  PatroniCluster(const PatroniCluster&) = delete;
  PatroniCluster& operator=(const PatroniCluster&) = delete;
  ~PatroniCluster() { Stop(); }

  // Starts the store and both nodes and waits, for at most `bound`, until one node leads and the
  // other streams from it. Empty on success, otherwise what went wrong with the logs' last lines.
  std::string Start(std::chrono::seconds bound);

  // Ends every process started, also when Start failed half way, and removes the directory.
  void Stop();

  // The node that leads and the one that streams from it, both running; empty when the cluster is
  // not in that state now.
  std::string Leader();
  std::string Replica();

  // Waits up to `bound` for a leader and a streaming replica; false when the bound passed.
  bool AwaitSteady(std::chrono::seconds bound);

  // patronictl switchover --force from the current leader to the other node, ended after `bound`.
  Outcome Switchover(std::chrono::seconds bound);

  int Port() const { return pg_port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  // A libpq connection string to `db` on `host` (one host or a comma list).
  std::string Dsn(const std::string& host, const std::string& db) const;
  // The environment of a client program: PGPASSWORD for the role.
  std::map<std::string, std::string> ClientEnv() const { return {{"PGPASSWORD", password_}}; }

  // The last lines of every log, for a failure message.
  std::string Logs() const;

 private:
  std::string writeConfigs();
  std::string nodeConfig(int index) const;
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log);
  Outcome ctl(const std::vector<std::string>& args, std::chrono::seconds bound);
  bool running(const std::string& host, bool recovery);

  std::string dir_;
  std::string user_, password_;
  int pg_port_ = 0, api_port_ = 0, etcd_port_ = 0, etcd_peer_port_ = 0;
  std::vector<pid_t> groups_;  // etcd first, then the nodes' Patroni
};

}  // namespace tests::pg
