// File names for the icons the catalog carries, made from the app's bundle
// identifier, which comes from the remote machine: a name can never leave the
// icon directory, hide itself or hold control characters. Pure; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace mosslark::client {

// "<id>.png" with every "/", "\", control character (C0, DEL, C1) replaced by "_",
// a leading "." replaced by "_", at most 200 bytes before ".png" (cut on a
// character boundary), and "_" for an empty identifier.
std::string iconFileName(std::string_view bundleId);

// Gives each bundle identifier one file name. The same identifier (two
// instances of one app) keeps its name; a different identifier whose name is
// taken gets "-2", "-3", ... before ".png".
class IconFileNames {
 public:
  std::string nameFor(const std::string& bundleId);

 private:
  std::map<std::string, std::string> byBundleId_;
  std::map<std::string, std::string> byName_;
};

}  // namespace mosslark::client
