// Installs the chain rules into the hooks through which the chain handle, the block store and
// the named-call dispatcher reach them: the draw cache's reset, the population recount, the
// centres mirror, the other-universe set-aside, the obsolete draw index, and the local forms
// that answer "nAt", "WQAt", "ROSet", "AddrOf", "ChooseNewNode" and "ConnectorPick".
#pragma once

namespace blockchain {

// Sets every hook above to the rules' own operation. The node service calls it once at start,
// before the chain is loaded; calling it again changes nothing.
void InstallChainRules();

}  // namespace blockchain
