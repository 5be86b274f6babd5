#include "platform/signature_cms.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "platform/bounded_read.h"

namespace mosslark {

namespace {

constexpr size_t kMaxIdentityFileSize = 1 << 20;

std::string utf8Text(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return std::string();
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// The subject's common name, or the whole subject in RFC 2253 form.
std::string certificateName(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) return utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), subject, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size > 0 ? size : 0));
}

bool allowsCodeSigning(X509* leaf) {
  uint32_t flags = X509_get_extension_flags(leaf);
  if (flags & EXFLAG_INVALID) return false;
  if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN)) return false;
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE)) return false;
  return true;
}

std::string lastOpensslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

}  // namespace

std::optional<std::string> singleOrganizationalUnit(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  int first = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (first < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, first) >= 0) return std::nullopt;
  std::string team = utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, first)));
  // A team that could not be printed on one details line names no team.
  for (unsigned char c : team) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return team;
}

std::optional<SigningIdentity> loadSigningIdentity(const std::string& path, std::string& problem) {
  Result<std::string, FileReadError> text = readFile(path, kMaxIdentityFileSize);
  if (!text) {
    problem = "cannot read signing identity " + path;
    return std::nullopt;
  }
  SigningIdentity identity;
  {
    openssl::BioPtr bio = openssl::memoryBio(text.value().data(), text.value().size());
    identity.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  identity.intermediates.reset(sk_X509_new_null());
  openssl::BioPtr bio = openssl::memoryBio(text.value().data(), text.value().size());
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (!identity.leaf) {
      identity.leaf.reset(certificate);
    } else if (sk_X509_push(identity.intermediates.get(), certificate) <= 0) {
      X509_free(certificate);
    }
  }
  ERR_clear_error();
  if (!identity.key) {
    problem = "no private key in " + path;
    return std::nullopt;
  }
  if (!identity.leaf) {
    problem = "no certificate in " + path;
    return std::nullopt;
  }
  if (X509_check_private_key(identity.leaf.get(), identity.key.get()) != 1) {
    ERR_clear_error();
    problem = "the private key in " + path + " does not belong to its first certificate";
    return std::nullopt;
  }
  return identity;
}

std::optional<std::string> signDetached(const SigningIdentity& identity, std::string_view content,
                                        std::string& problem) {
  openssl::BioPtr data = openssl::memoryBio(content.data(), content.size());
  openssl::CmsPtr cms(CMS_sign(identity.leaf.get(), identity.key.get(), identity.intermediates.get(), data.get(),
                               CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP));
  if (!cms) {
    problem = lastOpensslError("CMS signing failed");
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  int length = i2d_CMS_ContentInfo(cms.get(), &der);
  if (length <= 0) {
    problem = lastOpensslError("CMS encoding failed");
    return std::nullopt;
  }
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

SignerCheck checkDetachedSignature(std::string_view der, std::string_view content, const TrustStore& trust) {
  SignerCheck check;
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = cursor + der.size();
  openssl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cms || cursor != end || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(cms.get()) != 1) {
    ERR_clear_error();
    check.problem = "signature is not a detached CMS signature";
    return check;
  }
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) {
    check.problem = "signature must have exactly one signer";
    return check;
  }
  // Find the signer's certificate among those embedded, before anything is
  // verified, so that the details can name it even for a failed check.
  CMS_set1_signers_certs(cms.get(), nullptr, 0);
  ERR_clear_error();
  X509* leaf = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, &leaf, nullptr, nullptr);
  if (leaf == nullptr) {
    check.problem = "the signer's certificate is not in the signature";
    return check;
  }
  check.team = singleOrganizationalUnit(leaf);
  check.authorities.push_back(certificateName(leaf));

  openssl::BioPtr data = openssl::memoryBio(content.data(), content.size());
  if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    check.problem = lastOpensslError("signature does not verify");
    return check;
  }

  openssl::X509StackPtr untrusted(CMS_get1_certs(cms.get()));
  openssl::StoreContextPtr context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), trust.store.get(), leaf, untrusted.get()) != 1) {
    check.problem = lastOpensslError("cannot check the certificate chain");
    return check;
  }
  // Anchors are trusted as they are, also when one is not self-signed.
  X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_X509_STRICT | X509_V_FLAG_PARTIAL_CHAIN);
  bool chainVerified = X509_verify_cert(context.get()) == 1;
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get())) {
    check.authorities.clear();
    for (int i = 0; i < sk_X509_num(chain); ++i) check.authorities.push_back(certificateName(sk_X509_value(chain, i)));
  }
  if (!chainVerified) {
    check.problem = std::string("certificate chain does not verify: ") +
                    X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
    ERR_clear_error();
    return check;
  }
  if (!allowsCodeSigning(leaf)) {
    check.problem = "the signer's certificate does not allow code signing";
    return check;
  }
  check.valid = true;
  return check;
}

}  // namespace mosslark
