// A server that falls silent, for the end-to-end tests: a relay on a loopback port in front of the
// test server, and a packet filter that drops what goes to and from that port.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tests::pg {

// Forwards connections on a free loopback port to `host`:`port` until a client sends `trigger` (an
// empty trigger: from the start). From then on it forwards nothing in either direction, and accepts
// new connections without ever answering, as a server that hangs would; the kernel still
// acknowledges every packet. With Silence::kAnswers only the connection that sent the trigger
// falls silent, and only one way: the trigger reaches the server, whose answers stay in the relay,
// as on a path that lost them; every other connection goes on as before.
class SilentRelay {
 public:
  enum class Silence {
    kEverything,
    kAnswers,
    // The connection that sent the trigger ends at both sides, without the trigger reaching the
    // server, or after it did; every other connection goes on. With kCutAfterAndRefuse, no new
    // connection is accepted from then on.
    kCutBefore,
    kCutAfter,
    kCutAfterAndRefuse,
  };
  SilentRelay(const std::string& host, int port, std::string trigger, Silence silence = Silence::kEverything);
  ~SilentRelay();
  SilentRelay(const SilentRelay&) = delete;
  SilentRelay& operator=(const SilentRelay&) = delete;

  int Port() const { return port_; }
  // The local ports of the relay's connections to the server so far: with Port(), the ports a
  // PacketDrop needs to cut the client's and the server's side of every connection.
  std::vector<int> UpstreamPorts() const;
  // Waits at most `bound` for the relay to fall silent; whether it has.
  bool WaitSilent(std::chrono::milliseconds bound) const;

 private:
  void loop();
  // Forwards what `from` has to `to`; false when either side is done, or the trigger cut them.
  bool forward(int from, int to, std::string* seen);
  // Whether the relay reads what `fd` sends.
  bool reading(int fd) const;
  // Ends a connection at its trigger as silence_ says (after writing the trigger to `to`, or not).
  bool cut(int to, const char* buf, ssize_t n);

  std::string trigger_;
  Silence silence_;
  std::set<int> unread_;  // servers whose answers are no longer read (kAnswers)
  int listener_ = -1;
  int port_ = 0;
  int upstream_port_ = 0;
  std::string upstream_host_;
  std::atomic<bool> silent_{false};
  std::atomic<bool> stop_{false};
  std::vector<int> fds_;  // every socket opened, closed at the end
  mutable std::mutex mu_;
  std::vector<int> upstream_ports_;
  std::thread thread_;
};

// A rule set of nftables that drops every packet to or from loopback ports while it lives.
class PacketDrop {
 public:
  explicit PacketDrop(int port) : PacketDrop(std::vector<int>{port}) {}
  explicit PacketDrop(const std::vector<int>& ports);
  ~PacketDrop();
  PacketDrop(const PacketDrop&) = delete;
  PacketDrop& operator=(const PacketDrop&) = delete;
  // Whether the rules are in force (nft missing or refused: not).
  bool Active() const { return active_; }

 private:
  std::string table_;
  bool active_ = false;
};

}  // namespace tests::pg
