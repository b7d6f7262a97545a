// Where a WebSocket TLS certificate or key comes from, as a text "type://content":
// "string://<PEM text>" holds the text itself, "file://<path>" and a bare path (no "://")
// name a file holding it.
#pragma once

#include <string>
#include <utility>

#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace brova::app {

inline constexpr std::string_view kStringCertificateType = "string";
inline constexpr std::string_view kFileCertificateType = "file";
inline constexpr std::string_view kInvalidCertificateType = "wrong";

struct CertificateURL : std::string {
  CertificateURL() = default;
  CertificateURL(std::string text) : std::string(std::move(text)) {}  // NOLINT: a text kind
  CertificateURL(const char* text) : std::string(text) {}             // NOLINT

  // False for more than one "://" or a type other than "string" or "file".
  bool Valid() const;
  // "wrong" when not Valid(); "file" for a text without a type.
  std::string CertificateURLType() const;
  // The certificate or key: the text after "string://", or the bytes of the named file
  // ("reading file: %v").
  Result<Bytes> Content() const;
  std::string String() const { return *this; }
};

}  // namespace brova::app
