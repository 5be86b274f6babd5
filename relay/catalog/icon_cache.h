// IconCache: rendered icons kept by the identity of their source file (device,
// inode, size, modification time), so that a catalog asked again renders only
// the icons whose files changed. A changed file has a new identity and is
// rendered anew; the bytes are always those a fresh rendering of the file
// gives. Failed renderings are kept too: the same file fails the same way.
//
// The cache holds at most a fixed number of bytes (the rendered PNGs and a
// fixed charge per entry); past that, the icons used least recently go first.
// prepare() renders the files not yet held on several threads at once, so a
// first catalog's icons are spread over the cores.
//
// Thread-safe: any number of catalogs may use one cache at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace mosslark::relay {

// What tells one version of a file from another without reading it.
struct IconFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  auto operator<=>(const IconFileIdentity&) const = default;
};

class IconCache {
 public:
  // Draws one icon file's bytes as PNG; none when it cannot.
  using Renderer = std::function<std::optional<std::string>(std::string_view fileBytes)>;

  // What each held entry costs on top of its PNG bytes.
  static constexpr size_t kEntryCharge = 256;
  // The relay's own cache: room for a few hundred icons.
  static constexpr size_t kSharedByteLimit = 8 * 1024 * 1024;

  // `render` defaults to renderIconPNGFromBytes; `threads` 0 means one per core.
  explicit IconCache(size_t byteLimit, Renderer render = {}, unsigned threads = 0);
  IconCache(const IconCache&) = delete;
  IconCache& operator=(const IconCache&) = delete;

  // The relay's cache, shared by every catalog request.
  static IconCache& shared();

  // The icon of the file at `path` as PNG bytes: the held rendering of a file
  // with the same identity, or a fresh one (then held). None when the file
  // cannot be read or drawn.
  std::optional<std::string> iconFor(const std::string& path);

  // Renders those of `paths` whose files are not held yet, several at once,
  // and holds them, so that iconFor() finds them.
  void prepare(const std::vector<std::string>& paths);

  size_t byteCount() const;
  size_t entryCount() const;

 private:
  struct Entry {
    std::optional<std::string> png;
    std::list<IconFileIdentity>::iterator recent;  // place in recent_
  };

  // The held rendering of the file now at `path`, if any; false in `found`
  // when there is none (also when the file cannot be looked at).
  std::optional<std::string> lookUp(const std::string& path, bool& found);
  // Reads and renders the file at `path` and holds the result under the
  // identity of the very file read.
  std::optional<std::string> renderAndHold(const std::string& path);
  void hold(const IconFileIdentity& identity, const std::optional<std::string>& png);
  static size_t chargeOf(const std::optional<std::string>& png) { return kEntryCharge + (png ? png->size() : 0); }

  const size_t byteLimit_;
  const Renderer render_;
  const unsigned threads_;
  mutable std::mutex mutex_;
  std::map<IconFileIdentity, Entry> entries_;
  std::list<IconFileIdentity> recent_;  // most recently used first
  size_t bytes_ = 0;
};

}  // namespace mosslark::relay
