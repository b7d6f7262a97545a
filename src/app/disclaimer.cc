/*
 * Keeps the disclaimer's paragraphs as compile-time constants and hands out a read-only view of
 * them.
 */
#include "app/disclaimer.h"

#include <array>

namespace app {
namespace {

// Commas part the paragraphs; adjacent literals join into one. The size is written out, so a sixth
// paragraph does not compile until it is raised, while a removed one would leave an empty last
// element.
constexpr std::array<std::string_view, 5> kParagraphs{
    "Vimo is experimental software, provided \"as is\", without warranty of any kind, express or "
    "implied: it may contain errors, lose data or stop working at any time.",
    "The Vimo network, its rules and its coins may change, split or stop at any moment, with or "
    "without notice, and nobody promises that they will go on.",
    "You alone answer for your device, your key, your passphrase and your backups, for every "
    "payment, message and call you make, for your coins, and for the laws & taxes that apply to "
    "you where you live.",
    "Vimo coins carry no promise of value, of exchange or of redemption by anyone. A lost key "
    "or a forgotten passphrase cannot be recovered, and a payment cannot be reversed.",
    "To the extent the law allows, the program, its authors and the operators of its servers "
    "are not liable for any loss or damage that comes from its use. If you do not agree to all "
    "of this, do not use Vimo.",
};

}  // namespace

// The span points at static storage, so it stays valid for the whole run.
std::span<const std::string_view> Disclaimer() { return kParagraphs; }

}  // namespace app
