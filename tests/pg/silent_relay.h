// A server that falls silent, for the end-to-end tests: a relay on a loopback port in front of the
// test server, and a packet filter that drops what goes to and from that port.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tests::pg {

// What the relay does once a client sends the trigger.
enum class OnTrigger {
  kFallSilent,  // forwards nothing more, and accepts new connections without ever answering
  kCutBefore,   // ends that connection at both sides without forwarding the trigger; others go on
  kCutAfter,    // forwards the trigger, then ends that connection at both sides; others go on
  kCutAfterAndRefuse,  // as kCutAfter, and refuses every new connection from then on
};

// Forwards connections on a free loopback port to `host`:`port` until a client sends `trigger` (an
// empty trigger: from the start). By default it then forwards nothing in either direction, and
// accepts new connections without ever answering, as a server that hangs would; the kernel still
// acknowledges every packet. A relay that cuts stands for a network that fails once the trigger
// was sent, or just before.
class SilentRelay {
 public:
  SilentRelay(const std::string& host, int port, std::string trigger, OnTrigger on = OnTrigger::kFallSilent);
  ~SilentRelay();
  SilentRelay(const SilentRelay&) = delete;
  SilentRelay& operator=(const SilentRelay&) = delete;

  int Port() const { return port_; }
  // Waits at most `bound` for the relay to fall silent; whether it has.
  bool WaitSilent(std::chrono::milliseconds bound) const;

 private:
  void loop();
  // Forwards what `from` has to `to`; false when either side is done, or the trigger cut them.
  bool forward(int from, int to, std::string* seen);

  std::string trigger_;
  OnTrigger on_;
  int listener_ = -1;
  int port_ = 0;
  int upstream_port_ = 0;
  std::string upstream_host_;
  std::atomic<bool> silent_{false};
  std::atomic<bool> stop_{false};
  std::vector<int> fds_;  // every socket opened, closed at the end
  std::thread thread_;
};

// A rule set of nftables that drops every packet to or from a loopback port while it lives.
class PacketDrop {
 public:
  explicit PacketDrop(int port);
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
