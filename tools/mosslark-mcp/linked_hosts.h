// LinkedHosts: the relays an agent has linked, each with the LogFeed that
// keeps its log in a bounded buffer in the background, by host key. Linking
// a host that is already linked at the same level and still running keeps
// that link (and its buffer); otherwise a new link, with a new link number,
// replaces it. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/mosslark-client/entry_log.h"
#include "tools/mosslark-client/log_feed.h"
#include "tools/mosslark-mcp/host_key.h"

namespace mosslark::mcp {

struct LinkedHost {
  uint64_t link = 0;  // unique for the server's life; cursors carry it
  std::string key;
  client::RelayAddress address;
  std::string level;
  std::chrono::system_clock::time_point linkedAt;
  std::unique_ptr<client::LogFeed> feed;
};

class LinkedHosts {
 public:
  explicit LinkedHosts(client::EntryLog::Limits limits) : limits_(limits) {}
  ~LinkedHosts() { stopAll(); }

  struct Linking {
    std::shared_ptr<LinkedHost> host;
    bool created = false;  // false: the link that was there already
  };
  Linking link(const HostKey& host, const std::optional<std::string>& token, const std::string& level);

  std::shared_ptr<LinkedHost> find(const std::string& key) const;
  // Removes `host` when it is still the link of its key, and stops it.
  void discard(const std::shared_ptr<LinkedHost>& host);
  // Removes and stops the link of `key`; none when there was none.
  std::shared_ptr<LinkedHost> unlink(const std::string& key);
  std::vector<std::shared_ptr<LinkedHost>> all() const;
  // Stops every feed (their logs are finished, so every waiter ends).
  void stopAll();

 private:
  const client::EntryLog::Limits limits_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<LinkedHost>> hosts_;  // in the order linked
  uint64_t nextLink_ = 1;
};

}  // namespace mosslark::mcp
