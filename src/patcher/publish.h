// The operator's side of the manifest: a client folder walked, hashed and listed as a Manifest.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "patcher/chunk_list.h"
#include "patcher/manifest.h"

namespace qor::patcher {

// Called after each file has been hashed with (files hashed, files in all); never concurrently.
using PublishProgress = std::function<void(std::size_t done, std::size_t total)>;

// Takes the chunk list of the file at manifest path `path`; a failure stops the publishing.
using ChunkListSink = std::function<Status(const std::string& path, const ChunkList& list)>;

// Looks over the files of a folder once it is listed: their paths, sizes and keep marks, their
// digests still empty; a failure stops the publishing before any file is read.
using ListedCheck = std::function<Status(const std::vector<File>& files)>;

struct PublishOptions {
  // Manifest paths to mark "keep", taken as they are ("./a" is not "a"); each must be a listed
  // file, so a folder, a launcher file or a left-out file is refused.
  std::vector<std::string> keep;
  // Files to leave out although they lie in the folder, e.g. the manifest being written into it:
  // paths as a program is given them (absolute or relative to the working folder). An entry
  // matches the listed file of the same name, the temporary files writeFileAtomic writes it
  // through, and any other name of the same file on disk.
  std::vector<std::string> leaveOut;
  // Threads hashing the files; at least one is used.
  int workers = 1;
  PublishProgress onHashed;
  // When set, every file of kChunkListMinFileSize bytes or more is also cut into chunks, in the
  // same read as its digest, and its list handed here before the file counts as hashed; called
  // from the hashing threads, one call at a time.
  ChunkListSink onChunkList;
  // When set, called once, on the calling thread, before any file is hashed. The sizes it sees
  // are the ones hashed: a file whose size moved since fails as a changed file, so the files
  // that get a chunk list are exactly those it saw at kChunkListMinFileSize bytes or more.
  ListedCheck onListed;
};

// Lists every regular file under `root` as a manifest of `version`: paths relative to root,
// "/"-separated, in ascending byte order, each with its size and SHA-256 (hashed by
// options.workers threads, each reading through one bounded buffer). Left out, as the launcher's
// own state and leftovers whatever their type: the top-level "userdata" and the top-level
// "QorLauncher.log", "QorLauncher.dev.json", "QorLauncher.old" and "QorLauncher.new", and at any
// depth names ending in ".qorpart" or beginning with ".qorwrite-"; and options.leaveOut.
//
// Fails, naming every offending entry on a line of its own (see join): a symbolic link or any
// other entry that is neither a folder nor a regular file, a name SafePath would refuse
// ("patcher: unsafe path %q") or that is not valid UTF-8 (the manifest's JSON could not carry it
// unchanged), a folder that cannot be read, and, once the folder is listed, every name Windows
// cannot store and every pair of names that are one file there (see windowsPathProblems: a
// release must install on every system), and every keep path that is not among the listed files.
// Hashing stops at the first file that cannot be read or whose length or modification time moved
// while it was read (its digest would describe no version of it), or whose size is no longer the
// one the folder was listed with. Blocks until every file has been hashed; any thread may call.
[[nodiscard]] Result<Manifest> publishFolder(const std::string& root, const std::string& version,
                                             const PublishOptions& options);

}  // namespace qor::patcher
