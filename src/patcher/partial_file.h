// The partial file a file is brought in through, beside its destination: what the whole
// download and the delta both do with it. It is opened (never through a link, resumed only for
// the digest it was started for), its kept prefix hashed, cut back to where an answer resumes,
// written, judged by its length and digest, and renamed onto the destination.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_io.h"
#include "patcher/manifest.h"

namespace qor {
class Sha256;
}

namespace qor::patcher {

class RateLimit;

// Receives counts of bytes that have newly become part of a partial file.
using ByteCallback = std::function<void(std::int64_t bytes)>;

// Reports bytes of a partial file kept from an earlier attempt or run: to `onKept` when there
// is one (they were not transferred now, which a speed must not count), else to `onBytes`.
void reportKept(std::int64_t bytes, const ByteCallback& onBytes, const ByteCallback& onKept);

inline constexpr std::string_view kPartialSuffix = ".qorpart";
inline constexpr int kRenameAttempts = 5;
// What the partial file holds after an attempt: its length and the SHA-256 of its bytes.
struct Received {
  std::int64_t length = 0;
  std::string sha256;
};

// The record kept with a partial file (File::writeRecord: the extended attribute
// "user.qor.sha256", on Windows the stream "<file>:qor.sha256") of the digest of the file it
// was started for.
inline constexpr const char* kPartialDigestRecord = "qor.sha256";
// The extended attribute it is on Linux.
inline constexpr const char* kPartialDigestAttribute = "user.qor.sha256";

// Opens the partial file `path` of the file whose SHA-256 is `sha256` for reading and writing,
// never through a link: a symlink, a hard-linked file (one that has another name, perhaps in a
// copy of the client folder) or anything but a regular file at `path` is removed (the name, not
// what it leads to) and a new file is made in its place. A partial file started for another
// digest is emptied, so that no byte of another release is resumed; one without a record (made
// by an older launcher, or on a file system without extended attributes) is resumed, the final
// digest judging its bytes. The digest is recorded where the file system can.
[[nodiscard]] Result<qor::File> openPartial(const std::string& path, const std::string& sha256);

// Feeds the first `length` bytes of the open file (`path` names it in errors) to `hasher`.
// A file shorter than `length` fails with "read <path>: file shorter than <length> bytes". A
// stop request ends the reading with kCanceled: a kept prefix can be gigabytes.
[[nodiscard]] Status hashPrefix(qor::File& file, std::int64_t length, Sha256& hasher,
                                const std::string& path, std::stop_token stop = {});

// Cuts the partial file back to `length` bytes and goes on writing there.
[[nodiscard]] Status cutTo(qor::File& partial, std::int64_t length);

// Judges what fetchPart received against the file's length and SHA-256; a wrong copy is
// deleted and fails with "<path>: patcher: checksum mismatch".
[[nodiscard]] Status verify(const std::string& partial, const File& file, const Received& received);

// Renames the partial file onto the destination: five attempts 200 ms apart, then
// ErrNoWritePermission (denied and the folder is not writable) or ErrFileInUse. The file put in
// place keeps the permissions of the one it replaces; a new one gets 0755 when it is a native
// program (ELF or "#!") and 0644 otherwise.
[[nodiscard]] Status replace(const std::string& partial, const std::string& dest);

// The permissions `partial` should have once renamed onto `dest` (see replace).
mode_t modeFor(const std::string& partial, const std::string& dest);

// A permission failure becomes ErrNoWritePermission; anything else passes unchanged.
Error writeErr(const Error& err);

}  // namespace qor::patcher
