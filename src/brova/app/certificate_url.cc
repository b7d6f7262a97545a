/*
 * Splits a text at "://" into a type and a content, and turns the content into bytes. Content()
 * takes the kind from CertificateURLType(), which asks Valid() first, so a malformed text becomes
 * the "wrong" kind and ends in an error before any file is opened.
 */
#include "brova/app/certificate_url.h"

#include "brova/app/file_io.h"
#include "brova/base/format.h"

namespace brova::app {
namespace {

constexpr std::string_view kSeparator = "://";

std::string_view TypePart(std::string_view text) {
  size_t at = text.find(kSeparator);
  return at == std::string_view::npos ? std::string_view() : text.substr(0, at);
}

std::string_view ContentPart(std::string_view text) {
  size_t at = text.find(kSeparator);
  return at == std::string_view::npos ? text : text.substr(at + kSeparator.size());
}

}  // namespace

bool CertificateURL::Valid() const {
  size_t first = find(kSeparator);
  if (first != npos && find(kSeparator, first + kSeparator.size()) != npos) return false;
  std::string_view type = TypePart(*this);
  // An empty type passes, which lets bare paths through; "://x" has one too and reads file x.
  return type.empty() || type == kStringCertificateType || type == kFileCertificateType;
}

std::string CertificateURL::CertificateURLType() const {
  if (!Valid()) return std::string(kInvalidCertificateType);
  std::string_view type = TypePart(*this);
  return std::string(type.empty() ? kFileCertificateType : type);
}

Result<Bytes> CertificateURL::Content() const {
  const std::string type = CertificateURLType();
  const std::string_view content = ContentPart(*this);
  if (type == kStringCertificateType) return Bytes(content.begin(), content.end());
  if (type == kFileCertificateType) {
    Result<Bytes> data = ReadFile(std::string(content));
    if (!data) return Fail(Errorf("reading file: %w", data.error()));
    return data;
  }
  return Fail(Errorf("Unknown CertificateURL type (%s), cannot get its content", type));
}

}  // namespace brova::app
