/*
 * Puts a relay and a packet filter between tests and their server. The relay's thread runs one
 * poll loop that accepts clients, opens a server connection for them, and copies bytes between the
 * two sockets of a pair. Client bytes are searched for the trigger on the way, and the silence
 * mode then decides what is forwarded, left unread or cut. The test's thread shares two atomic
 * flags with the loop and takes a mutex for the port list. The packet filter works apart from
 * this, through nft commands run in a shell.
 */
#include "tests/pg/silent_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>

namespace tests::pg {
namespace {

// Bounds how long the loop can sit in poll before it looks at stop_ again.
constexpr int kSliceMillis = 50;

int connectTo(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Whether `seen` holds `trigger` as a word of its own: "COMMIT" ends a transaction, but is no
// trigger inside "BEGIN ISOLATION LEVEL READ COMMITTED".
bool sent(const std::string& seen, const std::string& trigger) {
  // With "COMMIT", the text "COMMITTED" is passed over because a T follows the match, while
  // "COMMIT;" counts, and so does a match at the very end of the text.
  for (std::size_t at = seen.find(trigger); at != std::string::npos; at = seen.find(trigger, at + 1)) {
    const std::size_t end = at + trigger.size();
    if (trigger.empty() || end == seen.size() || !std::isalpha(static_cast<unsigned char>(seen[end]))) return true;
  }
  return false;
}

}  // namespace

SilentRelay::SilentRelay(const std::string& host, int port, std::string trigger, Silence silence)
    : trigger_(std::move(trigger)), silence_(silence), upstream_port_(port), upstream_host_(host) {
  // No port is set in the address, so bind picks a free one and getsockname reads it back. On
  // failure port_ stays 0 and no thread starts.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Set before the thread starts, so the loop sees the silence from its first pass.
  silent_ = trigger_.empty();
  thread_ = std::thread([this] { loop(); });
}

SilentRelay::~SilentRelay() {
  // The loop uses the sockets until it ends, so the join has to come before the closes.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : fds_) close(fd);
  if (listener_ >= 0) close(listener_);
}

bool SilentRelay::WaitSilent(std::chrono::milliseconds bound) const {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!silent_ && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMillis));
  }
  return silent_;
}

std::vector<int> SilentRelay::UpstreamPorts() const {
  // The loop's thread appends to this list while tests read it.
  std::lock_guard lock(mu_);
  return upstream_ports_;
}

bool SilentRelay::forward(int from, int to, std::string* seen) {
  char buf[16384];
  const ssize_t n = read(from, buf, sizeof buf);
  if (n <= 0) return false;
  if (seen != nullptr) {
    // What the client sent lately, enough to find the trigger across two reads.
    seen->append(buf, static_cast<std::size_t>(n));
    // The comparison relies on the order of the enum: the three cutting modes come last.
    if (sent(*seen, trigger_) && silence_ >= Silence::kCutBefore) return cut(to, buf, n);
    if (sent(*seen, trigger_)) {
      silent_ = true;
      // True keeps the pair open, so the client sees a hang and not a closed connection.
      if (silence_ == Silence::kEverything) return true;  // the trigger itself is not forwarded
      // From here `to`, the server's socket, is no longer polled, but the trigger itself still
      // goes out in the write below.
      unread_.insert(to);
      seen->clear();
    }
    // For "COMMIT" the last six characters stay, so "COM" and "MIT" from two reads still meet.
    if (seen->size() > trigger_.size()) seen->erase(0, seen->size() - trigger_.size());
  }
  return write(to, buf, static_cast<std::size_t>(n)) == n;
}

bool SilentRelay::cut(int to, const char* buf, ssize_t n) {
  if (silence_ != Silence::kCutBefore) {
    // Forwarded or not, the connection is cut next: a short write changes nothing.
    [[maybe_unused]] const ssize_t sent = write(to, buf, static_cast<std::size_t>(n));
  }
  if (silence_ == Silence::kCutAfterAndRefuse && listener_ >= 0) {  // before the client can see the cut
    close(listener_);
    listener_ = -1;
  }
  return false;
}

void SilentRelay::loop() {
  std::map<int, int> peer;          // client to server and server to client
  std::map<int, std::string> seen;  // per client
  while (!stop_) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};  // a closed listener (-1) is left out
    for (const auto& [fd, other] : peer) {
      if (reading(fd)) fds.push_back({fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), kSliceMillis) <= 0) continue;
    if (listener_ >= 0 && (fds[0].revents & POLLIN)) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) fds_.push_back(client);
      // Once everything is silent, a new client is accepted but gets no server and no peer, so its
      // socket just stays open.
      const bool answering = !silent_ || silence_ == Silence::kAnswers;
      const int server = client >= 0 && answering ? connectTo(upstream_host_, upstream_port_) : -1;
      if (server >= 0) {
        fds_.push_back(server);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (getsockname(server, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
          std::lock_guard lock(mu_);
          upstream_ports_.push_back(ntohs(local.sin_port));
        }
        peer[client] = server;
        peer[server] = client;
        // Creates the entry that marks this socket as a client; server sockets have none, so their
        // bytes are not searched.
        seen[client];
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      const int fd = fds[i].fd;
      // Checked again because an earlier socket in this same pass may have brought the silence or
      // ended this pair.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || !reading(fd) || !peer.contains(fd)) continue;
      const int other = peer[fd];
      if (!forward(fd, other, seen.contains(fd) ? &seen[fd] : nullptr)) {
        // Shut down but not closed: the descriptor number stays taken until the destructor, so no
        // new socket can inherit an old entry in unread_ or seen.
        shutdown(fd, SHUT_RDWR);  // an end closed: so is the other
        shutdown(other, SHUT_RDWR);
        peer.erase(fd);
        peer.erase(other);
      }
    }
  }
}

bool SilentRelay::reading(int fd) const {
  if (silence_ == Silence::kEverything) return !silent_;
  return !unread_.contains(fd);
}

PacketDrop::PacketDrop(const std::vector<int>& ports) : table_("kiln_silence_" + std::to_string(getpid())) {
  std::string set;
  for (int port : ports) set += (set.empty() ? "" : ", ") + std::to_string(port);
  const std::string rule = " && nft add rule inet " + table_ + " out oifname lo tcp ";
  // The commands are chained, so the status is 0 just when all of them worked. Ports 5000 and 5001
  // give the set "5000, 5001", matched once as destination and once as source.
  const std::string command = "nft add table inet " + table_ + " && nft add chain inet " + table_ +
                              " out '{ type filter hook output priority 0; policy accept; }'" + rule + "dport '{ " +
                              set + " }' drop" + rule + "sport '{ " + set + " }' drop";
  active_ = !ports.empty() && std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

PacketDrop::~PacketDrop() {
  // A table that is gone already leaves nothing to undo.
  [[maybe_unused]] const int status = std::system(("nft delete table inet " + table_ + " >/dev/null 2>&1").c_str());
}

}  // namespace tests::pg
