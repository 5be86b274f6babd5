/*
 * Keeps rendered icons in memory up to a byte limit and drops the least recently used first.
 * iconFor() looks a path up and renders it on a miss; prepare() does the same for many paths on
 * several threads. Entries are keyed by the file's identity, not its path, and a list beside the
 * map records the order of use. The mutex guards both and the byte count, but is not held while an
 * icon is read and drawn.
 */
#include "relay/catalog/icon_cache.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "platform/bounded_read.h"
#include "relay/catalog/render_icon_png.h"

namespace mosslark::relay {

namespace {

// A file that is replaced or rewritten gets a new identity, so its old icon is no longer found and
// ages out. The seconds are widened before multiplying to avoid overflow.
IconFileIdentity identityOf(const struct stat& status) {
  return IconFileIdentity{status.st_dev, status.st_ino, status.st_size,
                          static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

}  // namespace

IconCache::IconCache(size_t byteLimit, Renderer render, unsigned threads)
    : byteLimit_(byteLimit),
      render_(render ? std::move(render) : Renderer(renderIconPNGFromBytes)),
      threads_(threads > 0 ? threads : std::max(1u, std::thread::hardware_concurrency())) {}

IconCache& IconCache::shared() {
  static IconCache cache(kSharedByteLimit);
  return cache;
}

std::optional<std::string> IconCache::iconFor(const std::string& path) {
  bool found = false;
  // A failed rendering is held too, as none, so found and not the value tells a hit from a miss.
  std::optional<std::string> held = lookUp(path, found);
  if (found) return held;
  return renderAndHold(path);
}

void IconCache::prepare(const std::vector<std::string>& paths) {
  std::vector<std::string> missing;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    if (!seen.insert(path).second) continue;
    bool found = false;
    lookUp(path, found);
    if (!found) missing.push_back(path);
  }
  // Each worker takes the next file not yet taken; this thread is one of them.
  // An icon that fails here (out of memory) is simply not held: iconFor()
  // tries it again on the caller's thread.
  std::atomic<size_t> next{0};
  // Exceptions stop inside the loop, because one leaving a helper thread would terminate the
  // process.
  auto work = [&] {
    for (size_t i = next++; i < missing.size(); i = next++) {
      try {
        renderAndHold(missing[i]);
      } catch (const std::exception&) {
      }
    }
  };
  std::vector<std::thread> helpers;
  size_t helperCount = std::min<size_t>(threads_, missing.size());
  // Starts at 1 as the calling thread also works: with four threads and two missing icons, one
  // helper is started.
  for (size_t i = 1; i < helperCount; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the others share the work
    }
  }
  work();
  // The helpers use local variables of this function by reference, so they must end before it
  // returns.
  for (std::thread& helper : helpers) helper.join();
}

size_t IconCache::byteCount() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t IconCache::entryCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<std::string> IconCache::lookUp(const std::string& path, bool& found) {
  found = false;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto entry = entries_.find(identityOf(status));
  if (entry == entries_.end()) return std::nullopt;
  // Moves the entry to the front; splice keeps the iterator stored in the entry valid.
  recent_.splice(recent_.begin(), recent_, entry->second.recent);
  found = true;
  return entry->second.png;
}

std::optional<std::string> IconCache::renderAndHold(const std::string& path) {
  struct stat status {};
  Result<std::string, FileReadError> bytes = readFile(path, kIconFileLimit, status);
  if (!bytes) return std::nullopt;  // unreadable now is not a property of the file
  std::optional<std::string> png = render_(bytes.value());
  hold(identityOf(status), png);
  return png;
}

void IconCache::hold(const IconFileIdentity& identity, const std::optional<std::string>& png) {
  size_t charge = chargeOf(png);
  // An icon larger than the whole limit is not held, as it would push out the others and still not
  // fit.
  if (charge > byteLimit_) return;
  std::lock_guard lock(mutex_);
  auto [entry, added] = entries_.try_emplace(identity);
  if (!added) {
    // Another request rendered the same file meanwhile: the same bytes.
    recent_.splice(recent_.begin(), recent_, entry->second.recent);
    return;
  }
  entry->second.png = png;
  recent_.push_front(identity);
  entry->second.recent = recent_.begin();
  bytes_ += charge;
  // The newest entry is at the front and fits the limit by itself, so older ones are dropped from
  // the back before it.
  while (bytes_ > byteLimit_) {
    auto oldest = entries_.find(recent_.back());
    bytes_ -= chargeOf(oldest->second.png);
    entries_.erase(oldest);
    recent_.pop_back();
  }
}

}  // namespace mosslark::relay
