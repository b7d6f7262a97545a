// The node service's small state files in the data directory (nodeDataDir): the duplicate-run
// note, the new-version note and the mail folder, which the service clears at start.
//
// Thread safety: no state; callable from any task.
#pragma once

#include <string>

namespace service {

// "dup.txt": the note that another process runs this node's DID.
std::string dupFile();
// "UPDATE.txt": the note that a newer version is out.
std::string updateFile();
// "mail": the folder of mail kept for this node.
std::string mailDir();

// Each removes a link in its place as a link, its target left alone. What is not there is no
// error; what cannot be removed is logged.
// Removes the mail folder with everything in it.
void removeMailDir();
// Removes the duplicate-run and new-version notes.
void removeStartNotes();

}  // namespace service
