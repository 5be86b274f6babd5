#include "platform/signature_trust_store.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/bounded_read.h"
#include "platform/io.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace mosslark {

namespace {

std::vector<std::string> pemFileNames(const std::string& directory, std::string& problem) {
  std::vector<std::string> names;
  UniqueFd fd(retryOnEintr([&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) {
    problem = "cannot read trust anchors in " + directory + ": " + errnoError("open").description();
    return names;
  }
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) {
    problem = "cannot read trust anchors in " + directory + ": " + errnoError("fdopendir").description();
    return names;
  }
  (void)fd.release();  // now owned by `listing`
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".pem" && name.front() != '.') names.emplace_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// Reads every certificate of one PEM file into the store.
size_t addCertificates(X509_STORE* store, const std::string& path, std::string& problem) {
  Result<std::string, FileReadError> text = readFile(path, kNoReadLimit);
  if (!text) {
    problem = "cannot read trust anchor " + path;
    return 0;
  }
  openssl::BioPtr bio = openssl::memoryBio(text.value().data(), text.value().size());
  size_t added = 0;
  while (openssl::X509Ptr certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store, certificate.get()) == 1) ++added;
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (added == 0) problem = "no certificate in trust anchor " + path;
  return added;
}

}  // namespace

TrustStore loadTrustAnchors(const std::string& directory) {
  TrustStore trust;
  trust.store.reset(X509_STORE_new());
  for (const std::string& name : pemFileNames(directory, trust.problem)) {
    trust.anchorCount += addCertificates(trust.store.get(), directory + "/" + name, trust.problem);
  }
  return trust;
}

}  // namespace mosslark
