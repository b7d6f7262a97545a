#include "pellan/key_check.h"

#include <sys/stat.h>

#include <vector>

#include "api/did_text.h"
#include "api/identity.h"
#include "api/unicode_space.h"
#include "brova/app/file_io.h"
#include "brova/app/hex_keys.h"
#include "brova/app/toml_codec.h"
#include "pellan/key_errors.h"
#include "pellan/key_folder.h"
#include "utils/data_paths.h"

namespace pellan {
namespace {

namespace app = brova::app;
using brova::Error;
using brova::Fail;
using brova::Result;

std::string ListedDID(const ListedEntry& listed) {
  auto it = listed.Services.find(std::string(api::kNodeService));
  return it == listed.Services.end() ? std::string() : it->second.Public;
}

// Whether a plain private key text and a group text make one key. The private text has
// passed PlainPrivateText already; the cheap comparisons come before the key arithmetic.
bool Fits(std::string_view public_text, std::string_view private_text) {
  const std::string listed = ListedDID(ListedPublic(public_text));
  if (listed.empty()) return false;
  Result<app::KestrumConfig> conf = app::DecodeToml<app::KestrumConfig>(private_text);
  if (!conf) return false;
  if (!api::SameDID(api::DIDOf(conf->Services), listed)) return false;
  Result<std::string> did = ComputedDID(*conf);
  return did && api::SameDID(*did, listed);
}

}  // namespace

Result<std::string> ComputedDID(const app::KestrumConfig& conf) {
  auto it = conf.Services.find(std::string(api::kNodeService));
  if (it == conf.Services.end()) return Fail(ErrNoMatch());
  Result<std::shared_ptr<const brova::Suite>> suite = api::FindKeySuite(it->second.Suite);
  if (!suite) return Fail(suite.error());
  Result<std::shared_ptr<brova::Scalar>> priv = app::ReadHexScalar(**suite, it->second.Private);
  if (!priv) return Fail(priv.error());
  const std::string computed = app::ToHex(*(*suite)->BasePoint()->Mul(**priv));
  if (!api::SameDID(computed, it->second.Public)) return Fail(ErrNoMatch());
  return computed;
}

Error KeyOK(const app::KestrumConfig& conf) {
  Result<std::string> did = ComputedDID(conf);
  return did ? Error() : did.error();
}

ListedEntry ListedPublic(std::string_view group_text) {
  Result<app::GroupToml> group = app::DecodeToml<app::GroupToml>(group_text);
  if (!group || group->Servers.empty()) return {};
  ListedEntry out;
  out.found = true;
  out.Public = api::LowerDID(group->Servers.front().Public);
  out.Services = std::move(group->Servers.front().Services);
  return out;
}

Error ListedOK(std::string_view group_text, const app::KestrumConfig& conf) {
  Result<std::string> did = ComputedDID(conf);
  if (!did) return did.error();
  if (!api::SameDID(ListedDID(ListedPublic(group_text)), *did)) return ErrNoMatch();
  return {};
}

Error PlainMatch(const std::string& dir) {
  Result<app::KestrumConfig> conf = app::LoadKestrum(KeyFile(dir, kPrivateFile));
  if (!conf) return conf.error();
  Result<brova::Bytes> group = app::ReadFile(KeyFile(dir, kPublicFile));
  if (!group) return KeyOK(*conf);
  return ListedOK(AsText(*group), *conf);
}

bool PlainPrivateText(std::string_view text) {
  return text.find("Private") != std::string_view::npos &&
         text.find("Cipher") == std::string_view::npos &&
         text.find("Nonce") == std::string_view::npos;
}

std::optional<PlainPair> SplitPlainPair(std::string_view text) {
  // One text with line feeds only, and one more at its end: every half of every cut is then a
  // piece of it (lines joined by line feeds, plus a final one), with no copying.
  std::string joined;
  joined.reserve(text.size() + 1);
  std::vector<size_t> starts{0};  // where each line begins
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') {
      joined += c;
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (starts.size() == kMaxPastedLines) return std::nullopt;  // a 2001st line follows
    joined += '\n';
    starts.push_back(joined.size());
  }
  joined += '\n';
  const size_t n = starts.size();
  auto line = [&](size_t i) {
    return std::string_view(joined).substr(starts[i], (i + 1 < n ? starts[i + 1] : joined.size()) - 1 - starts[i]);
  };

  // The words a plain private text is told by never span a line, so counting lines that
  // hold them tells for any range of lines whether its text holds them: each cut costs no
  // TOML reading unless these cheap tests pass.
  // Both halves of a match name the "MorvekService" entry, and a TOML key never spans a line:
  // spelled out, or with an escape (a backslash) in a quoted key.
  struct Counts {
    std::vector<size_t> priv, cipher, nonce, servers, filled, entry;
  } c;
  for (auto* v : {&c.priv, &c.cipher, &c.nonce, &c.servers, &c.filled, &c.entry}) v->assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view l = line(i);
    c.priv[i + 1] = c.priv[i] + (l.find("Private") != std::string_view::npos);
    c.cipher[i + 1] = c.cipher[i] + (l.find("Cipher") != std::string_view::npos);
    c.nonce[i + 1] = c.nonce[i] + (l.find("Nonce") != std::string_view::npos);
    c.servers[i + 1] = c.servers[i] + (l.find("[[servers]]") != std::string_view::npos);
    c.filled[i + 1] = c.filled[i] + !api::TrimSpace(l).empty();
    c.entry[i + 1] = c.entry[i] + (l.find(api::kNodeService) != std::string_view::npos ||
                                   l.find('\\') != std::string_view::npos);
  }
  auto count = [](const std::vector<size_t>& v, size_t a, size_t b) { return v[b] - v[a]; };
  auto plain = [&](size_t a, size_t b) {
    return count(c.priv, a, b) > 0 && count(c.cipher, a, b) == 0 &&
           count(c.nonce, a, b) == 0 && count(c.servers, a, b) == 0;
  };

  for (size_t k = 1; k < n; ++k) {
    if (count(c.filled, 0, k) == 0 || count(c.filled, k, n) == 0) continue;
    if (count(c.entry, 0, k) == 0 || count(c.entry, k, n) == 0) continue;
    const std::string_view first = std::string_view(joined).substr(0, starts[k]);
    const std::string_view second = std::string_view(joined).substr(starts[k]);
    if (plain(k, n) && Fits(first, second)) return PlainPair{std::string(first), std::string(second)};
    if (plain(0, k) && Fits(second, first)) return PlainPair{std::string(second), std::string(first)};
  }
  return std::nullopt;
}

int CheckKeyIn(const std::string& home, std::ostream& out) {
  const std::string path = KeyFile(home, kPrivateFile);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    out << "No plain key here: " << path << "\n";
    return 0;
  }
  if (Error err = PlainMatch(home)) {
    out << "FAIL: " << err.Message() << "\n";
    return 1;
  }
  out << "OK: the private key computes the listed public key\n";
  return 0;
}

int CheckKey(std::ostream& out) { return CheckKeyIn(utils::RequireHome(utils::GetPWD()), out); }

}  // namespace pellan
