// The disclaimer shown before a key is made or restored: by the command line's `keypair` and
// `restore` prompts and by the local web UI's first screen, which puts the same paragraphs in
// its page.
//
// Constant texts, safe from any task.
#pragma once

#include <span>
#include <string_view>

namespace app {

// The five paragraphs, in order, as plain text.
std::span<const std::string_view> Disclaimer();

}  // namespace app
