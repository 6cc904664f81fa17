/*
 * Copies names, subjects and dates out of OpenSSL certificates into standard types, so that no
 * result points into the certificate it came from. ReadCertificates walks a PEM file and fills
 * each entry through SubjectLine and ToTimePoint. The certificates and times passed in stay the
 * caller's, and a null one gives an empty result.
 */
#include "trust/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace trust {

namespace {

constexpr std::size_t kMaxSubjectLength = 256;

// Copies by length, not up to a zero byte, so that a name with a zero byte inside cannot pass for
// the shorter name in front of it.
std::string AsnText(const ASN1_STRING* text) {
  const unsigned char* data = ASN1_STRING_get0_data(text);
  return std::string(reinterpret_cast<const char*>(data),
                     static_cast<std::size_t>(ASN1_STRING_length(text)));
}

}  // namespace

std::vector<std::string> CertificateNames(X509* certificate) {
  std::vector<std::string> names;
  if (certificate == nullptr) return names;
  using Names = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
  const Names alternative(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
                              certificate, NID_subject_alt_name, nullptr, nullptr)),
                          &GENERAL_NAMES_free);
  if (alternative) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alternative.get()); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternative.get(), i);
      if (name->type == GEN_DNS) names.push_back(AsnText(name->d.dNSName));
      if (name->type == GEN_URI) names.push_back(AsnText(name->d.uniformResourceIdentifier));
    }
  }
  // One DNS or URI name is enough to leave the common name out. An extension with other kinds
  // only, such as IP addresses, falls through to it.
  if (!names.empty()) return names;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  // The search begins after the given index, so -1 starts at the first entry and a repeated common
  // name is found each time.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    names.push_back(AsnText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
  }
  return names;
}

std::string SubjectLine(X509* certificate) {
  if (certificate == nullptr) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!out) return {};
  X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // The data belongs to the BIO and must be copied while it lives.
  const long size = BIO_get_mem_data(out.get(), &data);
  std::string text(data, static_cast<std::size_t>(std::max(0L, size)));
  if (text.size() > kMaxSubjectLength) text.resize(kMaxSubjectLength);
  return text;
}

std::optional<std::chrono::system_clock::time_point> ToTimePoint(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // The fields are in UTC; mktime would shift them by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

support::Result<std::vector<CertificateInfo>> ReadCertificates(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!in) return support::Error::Format("{}: cannot open the file", path);
  std::vector<CertificateInfo> certificates;
  for (;;) {
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!certificate) break;
    // A date that cannot be read becomes the clock's epoch, which the loaders' expiry checks treat
    // as expired.
    certificates.push_back({path, SubjectLine(certificate.get()),
                            ToTimePoint(X509_get0_notAfter(certificate.get()))
                                .value_or(std::chrono::system_clock::time_point{})});
  }
  // The read that ends the loop leaves an error in this thread's queue, which a later
  // OpenSslReason could report as its own.
  ERR_clear_error();
  if (certificates.empty())
    return support::Error::Format("{}: no PEM certificate in the file", path);
  return certificates;
}

}  // namespace trust
